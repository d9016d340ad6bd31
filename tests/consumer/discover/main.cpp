// Checks with names that CMake and CTest must carry through unchanged (or, not being UTF-8,
// by their bytes), some that fail and one that is ignored, for unitcheck_discover_checks.
#include <array>

#include <unitcheck/unitcheck.hpp>

namespace {

void passes() {}

void fails() {
    unitcheck::expect_eq(1, 2);
}

constexpr std::array checks{
    unitcheck::check("plain", &passes),
    unitcheck::check("with space, \"double\" and 'single' quotes", &passes),
    unitcheck::check("semi;colon;", &passes),
    unitcheck::check("brackets ]] ]=] [[ ${NOT_A_VARIABLE} \\ end]", &passes),
    unitcheck::check("--looks-like-an-option", &passes),
    unitcheck::check("fails", &fails),
    unitcheck::ignored("later", &fails),
    // Not UTF-8: listed with U+FFFD, run by their bytes.
    unitcheck::check("byte \xff", &passes),
    unitcheck::check("byte \xc3 fails", &fails),
};

}  // namespace

int main(int argc, char** argv) {
    return unitcheck::run(checks, argc, argv);
}
