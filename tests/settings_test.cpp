// The machine's settings as the environment gives them: good values are taken, a wrong one is
// one line that names it, whatever bytes the value holds.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "pc/base/settings.h"

namespace {

std::map<std::string, std::string> given;

const char* Lookup(const char* name) {
    auto it = given.find(name);
    return it == given.end() ? nullptr : it->second.c_str();
}

TEST(SettingsTest, GoodValuesAreTakenAndAWrongOneIsOneLineNamingIt) {
    struct Case {
        std::map<std::string, std::string> env;
        const char* refusal; // null: taken
    };
    const Case cases[] = {
        {{{"KIVPC_RAM", "64"}, {"KIVPC_DISPLAY", "none"}, {"KIVPC_SNAPSHOT_EVERY", "30"}}, nullptr},
        {{{"KIVPC_RAM", ""}, {"KIVPC_DISPLAY", ""}}, nullptr}, // empty is unset
        {{{"KIVPC_RAM", "4096"}},
         "KIVPC_RAM must be a whole number of megabytes from 1 to 2048, not '4096'"},
        // strtoul would wrap this to 1.
        {{{"KIVPC_RAM", "-4294967295"}},
         "KIVPC_RAM must be a whole number of megabytes from 1 to 2048, not '-4294967295'"},
        {{{"KIVPC_RAM", "1\n2"}},
         "KIVPC_RAM must be a whole number of megabytes from 1 to 2048, not '1\\x0A2'"},
        {{{"KIVPC_DISPLAY", "window\r"}},
         "KIVPC_DISPLAY must be 'window' or 'none', not 'window\\x0D'"},
        {{{"KIVPC_SNAPSHOT_EVERY", "0"}},
         "KIVPC_SNAPSHOT_EVERY must be a whole number of frames from 1 to 1000000, not '0'"},
    };
    for (const Case& c : cases) {
        given = c.env;
        pc::Settings s;
        char why[256] = "";
        const bool taken = pc::parse_settings(Lookup, 2048, &s, why, sizeof why);
        SCOPED_TRACE(why);
        EXPECT_EQ(taken, c.refusal == nullptr);
        if (c.refusal) {
            EXPECT_STREQ(why, c.refusal);
        } else {
            EXPECT_EQ(s.ram_mb,
                      c.env.count("KIVPC_RAM") && !c.env.at("KIVPC_RAM").empty() ? 64u : 32u);
        }
    }
}

} // namespace
