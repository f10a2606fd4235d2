#pragma once
// Growing a string that is about to be written into, without writing it twice.
#include <cstddef>
#include <string>

namespace tovrel {

// Sets the size of `s` to `size` without filling what it adds: the caller writes those bytes
// before anything reads them and cuts the string back to what it wrote.
void resize_for_overwrite(std::string& s, std::size_t size);

}  // namespace tovrel
