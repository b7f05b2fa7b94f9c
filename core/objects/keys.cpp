// Object keys and relative paths.
#include "core/objects/keys.hpp"

#include <climits>

#include "core/core_only.hpp"  // last: no server header above

namespace ostrel::objects {

namespace {
// Each component is limited to NAME_MAX; PATH_MAX counts the terminating NUL, so a whole key may
// be one byte shorter than it.
constexpr std::size_t kMaxName = NAME_MAX;
constexpr std::size_t kMaxPath = PATH_MAX - 1;
bool is_dot(std::string_view name) { return name == "." || name == ".."; }
}  // namespace

// The loop runs while start <= size so that the last piece is seen; e.g. "/a//b/" gives a and b,
// and "" or "/" gives nothing.
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::vector<std::string> relative_components(std::string_view path, std::string_view what) {
    // NULs are refused on the whole text first; the pieces then face only the dot and NAME_MAX
    // tests, so repeated slashes pass here, unlike in check_key.
    if (path.find('\0') != std::string_view::npos)
        throw ObjectError(state::kFdwInvalidOptionValue, std::string(what) + " must not contain NUL bytes");
    std::vector<std::string> parts = split_path(path);
    for (const std::string& part : parts) {
        if (is_dot(part))
            throw ObjectError(state::kFdwInvalidOptionValue,
                              std::string(what) + " must not contain \".\" or \"..\" components");
        if (part.size() > kMaxName)
            throw ObjectError(state::kFdwInvalidOptionValue, std::string(what) + " has a component that is too long");
    }
    return parts;
}

KeyProblem check_key(std::string_view key) noexcept {
    // The whole-key tests run before any component test, so "/" is reported as kAbsolute, not as
    // an empty component.
    if (key.empty()) return KeyProblem::kEmpty;
    if (key.find('\0') != std::string_view::npos) return KeyProblem::kNulByte;
    if (key.front() == '/') return KeyProblem::kAbsolute;
    if (key.size() > kMaxPath) return KeyProblem::kTooLong;
    std::size_t start = 0;
    // Unlike split_path, empty pieces are kept and refused: "a/" ends with an empty piece at start
    // 2, giving kEmptyComponent.
    while (start <= key.size()) {
        std::size_t end = key.find('/', start);
        if (end == std::string_view::npos) end = key.size();
        const std::string_view part = key.substr(start, end - start);
        if (part.empty()) return KeyProblem::kEmptyComponent;
        if (is_dot(part)) return KeyProblem::kDotComponent;
        // A component that merely begins with kTempPrefix is reserved, e.g. the second component
        // of x/.ostrel-tmp-1.
        if (part.substr(0, kTempPrefix.size()) == kTempPrefix) return KeyProblem::kReservedName;
        if (part.size() > kMaxName) return KeyProblem::kTooLong;
        start = end + 1;
    }
    return KeyProblem::kNone;
}

std::string key_problem_text(KeyProblem problem) {
    switch (problem) {
        case KeyProblem::kNone: return "";
        case KeyProblem::kEmpty: return "the key is empty";
        case KeyProblem::kNulByte: return "the key contains a NUL byte";
        case KeyProblem::kAbsolute: return "the key begins with \"/\"";
        case KeyProblem::kEmptyComponent: return "the key has an empty path component";
        case KeyProblem::kDotComponent: return "the key has a \".\" or \"..\" path component";
        case KeyProblem::kReservedName:
            return "the key has a path component beginning with \"" + std::string(kTempPrefix) + "\"";
        case KeyProblem::kTooLong: return "the key or one of its path components is too long";
    }
    // Reached only for a value outside the listed kinds.
    return "the key is invalid";
}

std::vector<std::string> key_components(std::string_view key) {
    // A key that passes has no empty components, so split_path drops nothing; a failing key raises
    // 22023 with the reason as detail.
    const KeyProblem problem = check_key(key);
    if (problem != KeyProblem::kNone)
        throw ObjectError(state::kInvalidParameterValue, "invalid key", key_problem_text(problem));
    return split_path(key);
}

}  // namespace ostrel::objects
