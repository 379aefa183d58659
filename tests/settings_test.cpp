// The machine's settings as the environment gives them: good values are taken, a wrong one is
// one line that names it, whatever bytes the value holds.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "pc/base/settings.h"
#include "pc/host/keyscript.h"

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
        // Digits only, for every number: no space, sign or anything else around them.
        {{{"KIVPC_RAM", " 32"}},
         "KIVPC_RAM must be a whole number of megabytes from 1 to 2048, not ' 32'"},
        {{{"KIVPC_RAM", "+32"}},
         "KIVPC_RAM must be a whole number of megabytes from 1 to 2048, not '+32'"},
        {{{"KIVPC_RAM", "32 "}},
         "KIVPC_RAM must be a whole number of megabytes from 1 to 2048, not '32 '"},
        {{{"KIVPC_RAM", "2049"}},
         "KIVPC_RAM must be a whole number of megabytes from 1 to 2048, not '2049'"},
        {{{"KIVPC_RAM", "00000000000000000000064"}}, nullptr},
        {{{"KIVPC_RAM", "99999999999999999999999"}},
         "KIVPC_RAM must be a whole number of megabytes from 1 to 2048, not "
         "'99999999999999999999999'"},
        {{{"KIVPC_SNAPSHOT_EVERY", " 5"}},
         "KIVPC_SNAPSHOT_EVERY must be a whole number of frames from 1 to 1000000, not ' 5'"},
        {{{"KIVPC_SNAPSHOT_EVERY", "1000001"}},
         "KIVPC_SNAPSHOT_EVERY must be a whole number of frames from 1 to 1000000, not '1000001'"},
        {{{"KIVPC_SNAPSHOT_EVERY", "1000000"}}, nullptr},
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

// A key script is checked whole before a key is typed; the first bad token is named in one
// line, by its number and as typed.
TEST(KeyScriptCheckTest, TheFirstBadTokenIsNamedInOneLine) {
    struct Case {
        const char* script;
        const char* refusal; // null: good
    };
    const Case cases[] = {
        {"ready a lshift+b hold:left:300 wait:50 raw:E0,48 down:x up:x", nullptr},
        {"a nosuch b", "KIVPC_KEYS: token 2 'nosuch': unknown key name"},
        {"wait:12345678", "KIVPC_KEYS: token 1 'wait:12345678': expected a number of milliseconds"},
        {"raw:", "KIVPC_KEYS: token 1 'raw:': expected hex bytes like E0,48"},
        {"a+b+c+d+e", "KIVPC_KEYS: token 1 'a+b+c+d+e': too many keys held at once"},
        {"hold:x", "KIVPC_KEYS: token 1 'hold:x': expected hold:NAME:MS"},
        {"a \x01"
         "b",
         "KIVPC_KEYS: token 2 '\\x01b': unknown key name"},
        {"nosuch raw:zz", "KIVPC_KEYS: token 1 'nosuch': unknown key name"}, // the first only
        {"raw:E0,", "KIVPC_KEYS: token 1 'raw:E0,': expected hex bytes like E0,48"},
        {"raw:,E0", "KIVPC_KEYS: token 1 'raw:,E0': expected hex bytes like E0,48"},
        {"lshift+", "KIVPC_KEYS: token 1 'lshift+': unknown key name"},
        {"+a", "KIVPC_KEYS: token 1 '+a': unknown key name"},
        {"wait:+5", "KIVPC_KEYS: token 1 'wait:+5': expected a number of milliseconds"},
        {"hold:x: 5", "KIVPC_KEYS: token 1 'hold:x:': expected a number of milliseconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        char why[192] = "";
        EXPECT_EQ(pc::keyscript::check(c.script, why, sizeof why), c.refusal == nullptr);
        if (c.refusal) {
            EXPECT_STREQ(why, c.refusal);
        }
    }
}

} // namespace
