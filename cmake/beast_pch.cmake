# Beast with SSL is slow to parse: every target that includes it reuses one
# precompiled header instead of parsing it again (target_link_libraries(x PRIVATE tovrel_beast)).
add_library(tovrel_beast_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/beast_pch.cpp)
target_link_libraries(tovrel_beast_pch PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_precompile_headers(tovrel_beast_pch PUBLIC
  <boost/asio.hpp>
  <boost/asio/ssl.hpp>
  <boost/beast/core.hpp>
  <boost/beast/http.hpp>
  <boost/beast/ssl.hpp>
  <boost/beast/websocket.hpp>
  <boost/beast/websocket/ssl.hpp>)

# Link a Beast user to this to share the header; the PCH propagates through PUBLIC.
function(tovrel_use_beast target)
  target_link_libraries(${target} PRIVATE tovrel_beast_pch)
  target_precompile_headers(${target} REUSE_FROM tovrel_beast_pch)
endfunction()
