// Linked into every test program that uses SimBoard: what goes wrong with the
// virtual board fails the running test instead of only being printed.
#include "simboard.h"

#include <gtest/gtest.h>

namespace {

[[maybe_unused]] const bool installed = [] {
    testsupport::setFailureReporter([](const std::string& message) { ADD_FAILURE() << message; });
    return true;
}();

} // namespace
