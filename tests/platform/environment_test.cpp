/*
 * Sets a few variables in the process environment, then runs a table of names through FindEnv and
 * GetEnv and compares both with the expected value.
 */
#include "platform/environment.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace qmx {
namespace {

TEST(Environment, NamesAreFoundWithoutRegardToCaseExactFirst) {
    setenv("qmx_env_lower", "from lower", 1);
    setenv("QMX_ENV_BOTH", "exact", 1);
    setenv("qmx_env_both", "other case", 1);
    setenv("QMX_ENV_EMPTY", "", 1);
    // An inherited variable of this name would turn the not-found row into a hit.
    unsetenv("QMX_ENV_NONE");

    struct Case {
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"QMX_ENV_LOWER", true, "from lower"},  // the program asks in upper case
        {"qmx_env_lower", true, "from lower"},
        {"QMX_ENV_BOTH", true, "exact"},
        {"qmx_env_both", true, "other case"},
        {"QMX_ENV_EMPTY", true, ""},
        {"QMX_ENV_NONE", false, ""},
        {"QMX_ENV_LOWE", false, ""},            // a prefix is not the name
        {"QMX_ENV_LOWER=", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // Starting from "stale" shows that a miss clears the output too: QMX_ENV_NONE must leave
        // "".
        std::string value = "stale";
        EXPECT_EQ(FindEnv(c.name, value), c.found) << c.name;
        EXPECT_EQ(value, c.value) << c.name;
        // GetEnv gives "" for both QMX_ENV_EMPTY and QMX_ENV_NONE; only FindEnv's result tells
        // them apart.
        EXPECT_EQ(GetEnv(c.name), c.value) << c.name;
    }
    // The environment outlives the test, so later tests in this process would see these names.
    for (const char* name : {"qmx_env_lower", "QMX_ENV_BOTH", "qmx_env_both", "QMX_ENV_EMPTY"}) {
        unsetenv(name);
    }
}

}  // namespace
}  // namespace qmx
