#pragma once
// The command line systemd would run for a unit's ExecStart=, with the variables of its
// EnvironmentFile= and the specifier %S (the state directory root), so a test can start a
// packaged service as its unit would without systemd.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrel::test {

struct UnitService {
    std::map<std::string, std::string> values;  // last value of each key in [Service]
};

inline std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

inline UnitService read_unit_service(const std::filesystem::path& unit) {
    std::ifstream in(unit);
    if (!in) throw std::runtime_error("cannot read " + unit.string());
    UnitService out;
    std::string line, section;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        if (line.back() == '\\') throw std::runtime_error("continued lines are not read here: " + line);
        const auto eq = line.find('=');
        if (section == "[Service]" && eq != std::string::npos)
            out.values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return out;
}

// NAME=value lines; '#' and ';' start comments; values may be in double quotes.
inline std::map<std::string, std::string> read_environment_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::map<std::string, std::string> vars;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) throw std::runtime_error("not NAME=value: " + line);
        std::string value = trim(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        vars[trim(line.substr(0, eq))] = value;
    }
    return vars;
}

// Expands one ExecStart= line: "${NAME}" inside a word is the value as it is, a word that
// is exactly "$NAME" becomes the value split at white space (zero or more words), "%S" is
// `state_root` and "%%" a percent sign.
inline std::vector<std::string> expand_exec(const std::string& exec, const std::map<std::string, std::string>& vars,
                                            const std::string& state_root) {
    auto value_of = [&](const std::string& name) {
        const auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
    std::vector<std::string> words;
    std::istringstream split(exec);
    for (std::string word; split >> word;) {
        if (word.size() > 1 && word[0] == '$' && word[1] != '{') {
            std::istringstream parts(value_of(word.substr(1)));
            for (std::string part; parts >> part;) words.push_back(part);
            continue;
        }
        std::string out;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word.compare(i, 2, "${") == 0) {
                const auto close = word.find('}', i);
                if (close == std::string::npos) throw std::runtime_error("unclosed ${ in " + word);
                out += value_of(word.substr(i + 2, close - i - 2));
                i = close;
            } else if (word[i] == '%' && i + 1 < word.size()) {
                const char letter = word[++i];
                if (letter == 'S')
                    out += state_root;
                else if (letter == '%')
                    out += '%';
                else
                    throw std::runtime_error(std::string("specifier %") + letter + " is not expanded here");
            } else {
                out += word[i];
            }
        }
        words.push_back(out);
    }
    return words;
}

}  // namespace tovrel::test
