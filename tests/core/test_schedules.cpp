// SPDX-License-Identifier: GPL-3.0-or-later
// The systemd units written for a schedule: OnCalendar values read back by
// systemd-analyze calendar, whole units checked by systemd-analyze verify,
// and hostile set names and folder names that must not add a directive or
// change the command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/errors.h"
#include "core/system/schedules.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

bool have_analyze() { return ::access("/usr/bin/systemd-analyze", X_OK) == 0 || ::access("/bin/systemd-analyze", X_OK) == 0; }

std::string temp_folder(const char *name) {
    std::string templ = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    return templ;
}

// Key=value lines by section; comments and blank lines left out. A line
// that is none of these lands under "?".
std::multimap<std::string, std::string> parse_unit(const std::string &text) {
    std::multimap<std::string, std::string> keys;
    std::string section;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            section = line;
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) keys.emplace("?", line);
        else keys.emplace(section + line.substr(0, eq), line.substr(eq + 1));
    }
    return keys;
}

std::set<std::string> key_names(const std::multimap<std::string, std::string> &keys) {
    std::set<std::string> names;
    for (const auto &[k, v] : keys) names.insert(k);
    return names;
}

qm::ScheduleDefinition definition(const char *frequency, const char *time, const char *mode = "incremental",
                                  const std::string &name = "Documents") {
    qm::ScheduleDefinition def;
    def.set_id = 7;
    def.set_name = name;
    def.frequency = frequency;
    def.time_of_day = time;
    def.mode = mode;
    def.enabled = true;
    return def;
}

// Writes the units to a folder of their own and runs systemd-analyze verify
// on them; returns its status and what it printed.
qm::test::Outcome verify_units(const std::vector<qm::UnitFile> &units) {
    const std::string folder = temp_folder("qm-units");
    std::vector<std::string> args{"systemd-analyze", "verify", "--man=no"};
    for (const auto &u : units) {
        std::ofstream(folder + "/" + u.name, std::ios::binary) << u.text;
        args.push_back(folder + "/" + u.name);
    }
    auto outcome = qm::test::run(args);
    fs::remove_all(folder);
    return outcome;
}

}  // namespace

TEST(ScheduleCalendar, FrequenciesAndTimes) {
    struct Case {
        const char *frequency;
        const char *time;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"hourly", "02:30", "*-*-* *:30:00"},
        {"hourly", "00:00", "*-*-* *:00:00"},
        {"daily", "02:00", "*-*-* 02:00:00"},
        {"daily", "7:05", "*-*-* 07:05:00"},
        {"weekly", "23:59", "Mon *-*-* 23:59:00"},
        // What the form stores as typed and no clock shows
        {"daily", "25:99", std::nullopt},
        {"daily", "24:00", std::nullopt},
        {"daily", "12:60", std::nullopt},
        {"daily", "noon", std::nullopt},
        {"daily", "", std::nullopt},
        {"daily", "12", std::nullopt},
        {"daily", "12:5", std::nullopt},
        {"daily", "123:00", std::nullopt},
        {"daily", "+1:00", std::nullopt},
        {"daily", "12:00:00", std::nullopt},
        {"daily", "12:00\nOnCalendar=minutely", std::nullopt},
        {"monthly", "02:00", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.frequency) + " " + c.time);
        const auto value = qm::on_calendar(c.frequency, c.time);
        EXPECT_EQ(value, c.expected);
        if (!value || !have_analyze()) continue;
        // systemd reads it back as the same calendar event
        const auto r = qm::test::run({"systemd-analyze", "calendar", *value});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Normalized form: " + *value + "\n"), std::string::npos) << r.out;
    }
}

TEST(ScheduleUnits, EachFrequencyAndThePlugUnitsPassVerify) {
    if (!have_analyze()) GTEST_SKIP() << "systemd-analyze is not installed; the units were not verified";
    qm::ScheduleEnvironment env{"/bin/true", "/home/u/.local/share/quillmere/quillmere.db", "/unused",
                                "/home/u/.local/share/quillmere/reports"};
    for (const char *frequency : {"hourly", "daily", "weekly"}) {
        for (const char *mode : {"incremental", "zip"}) {
            SCOPED_TRACE(std::string(frequency) + " " + mode);
            const auto units = qm::schedule_units(env, definition(frequency, "02:15", mode), {3, 4});
            ASSERT_EQ(units.size(), 2u);
            EXPECT_EQ(units[0].name, "quillmere-set-7.service");
            EXPECT_EQ(units[1].name, "quillmere-set-7.timer");
            const auto r = verify_units(units);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            const auto timer = parse_unit(units[1].text);
            EXPECT_EQ(timer.find("[Timer]Persistent")->second, "true");
            EXPECT_TRUE(timer.count("[Timer]RandomizedDelaySec"));
            // One run per source, in turn, with the mode's command
            const auto service = parse_unit(units[0].text);
            EXPECT_EQ(service.find("[Service]Type")->second, "oneshot");
            EXPECT_EQ(service.count("[Service]ExecStart"), 2u);
            const std::string op = std::string(mode) == "zip" ? "\"zip\"" : "\"backup\"";
            EXPECT_EQ(service.find("[Service]ExecStart")->second,
                      "\"/bin/true\" \"--db\" \"/home/u/.local/share/quillmere/quillmere.db\" " + op +
                          " \"7\" \"3\" \"--notify\" \"--wait-catalogue\" \"3600\" \"--report\" "
                          "\"/home/u/.local/share/quillmere/reports/set-7-source-3.html\"");
        }
    }
    const auto plug = qm::plug_units(env, 7, "Documents", "incremental", "0f3e-A1B2", {3});
    ASSERT_EQ(plug.size(), 2u);
    EXPECT_EQ(plug[0].name, "quillmere-set-7-plug.service");
    EXPECT_EQ(plug[1].name, "quillmere-set-7-plug.path");
    const auto r = verify_units(plug);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto path = parse_unit(plug[1].text);
    EXPECT_EQ(path.find("[Path]PathChanged")->second, "/dev/disk/by-uuid/0f3e-A1B2");
    EXPECT_EQ(path.find("[Path]Unit")->second, "quillmere-set-7-plug.service");
    const auto service = parse_unit(plug[0].text);
    EXPECT_EQ(service.find("[Unit]ConditionPathExists")->second, "/dev/disk/by-uuid/0f3e-A1B2");
    EXPECT_NE(service.find("[Service]ExecStart")->second.find("\"--wait-for-device\" \"120\" \"--if-older-than\" \"20\""),
              std::string::npos);
}

TEST(ScheduleUnits, RefusedDefinitionsNameTheSet) {
    qm::ScheduleEnvironment env{"/bin/true", "/db", "/units", "/reports"};
    struct Case {
        qm::ScheduleDefinition def;
        const char *says;
    };
    const Case cases[] = {
        {definition("daily", "25:99", "incremental", "Photos"), "time '25:99'"},
        {definition("yearly", "02:00", "incremental", "Photos"), "frequency 'yearly'"},
        {definition("daily", "02:00", "mirror", "Photos"), "mode 'mirror'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        try {
            qm::schedule_units(env, c.def, {1});
            ADD_FAILURE() << "not refused";
        } catch (const qm::RequestError &e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("backup set 'Photos' (7)"), std::string::npos) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << text;
        }
    }
    for (const char *uuid : {"", "../../../tmp/x", "AB CD", "ab\nPathExists=/tmp"}) {
        SCOPED_TRACE(uuid);
        EXPECT_THROW(qm::plug_units(env, 7, "Photos", "incremental", uuid, {1}), qm::RequestError);
    }
}

TEST(ScheduleUnits, HostileNamesAddNoDirectiveAndKeepTheCommand) {
    // GIVEN a set name and a catalogue folder full of unit syntax, and the
    // program itself in such a folder
    const std::string tmp = temp_folder("qm-hostile");
    const std::string hostile = "a\"b\\ %h $HOME ${HOME} ; x\n[Service]\nExecStartPre=/bin/touch /tmp/owned \\";
    // systemd runs no program whose path holds a quote, a backslash, a line
    // break or a byte that is not UTF-8, so the program's folder has the rest
    const std::string bin = tmp + "/a %h $HOME ${HOME} ; x [Service] ExecStartPre=/bin/touch";
    const std::string data = tmp + "/" + hostile + "\xff";
    fs::create_directories(bin);
    fs::copy_file("/bin/true", bin + "/quillmere-cli");
    qm::ScheduleEnvironment env{bin + "/quillmere-cli", data + "/q.db", tmp, data + "/reports"};
    const auto def = definition("daily", "02:00", "incremental", hostile + "\\");

    // WHEN the units are made
    auto units = qm::schedule_units(env, def, {1, 2});
    const auto plug = qm::plug_units(env, 7, hostile, "zip", "ABCD-1234", {1});
    units.insert(units.end(), plug.begin(), plug.end());

    // THEN each holds exactly the designed keys, the name only in its
    // Description, the commands exactly one per source
    const std::map<std::string, std::set<std::string>> allowed = {
        {"quillmere-set-7.service",
         {"[Unit]Description", "[Service]Type", "[Service]ExecStart", "[Service]SuccessExitStatus",
          "[Service]TimeoutStartSec", "[Service]TimeoutStopSec"}},
        {"quillmere-set-7.timer",
         {"[Unit]Description", "[Timer]OnCalendar", "[Timer]Persistent", "[Timer]RandomizedDelaySec",
          "[Timer]Unit", "[Install]WantedBy"}},
        {"quillmere-set-7-plug.service",
         {"[Unit]Description", "[Unit]ConditionPathExists", "[Service]Type", "[Service]ExecStart",
          "[Service]SuccessExitStatus", "[Service]TimeoutStartSec", "[Service]TimeoutStopSec"}},
        {"quillmere-set-7-plug.path", {"[Unit]Description", "[Path]PathChanged", "[Path]Unit", "[Install]WantedBy"}},
    };
    for (const auto &u : units) {
        SCOPED_TRACE(u.name);
        const auto keys = parse_unit(u.text);
        EXPECT_EQ(key_names(keys), allowed.at(u.name)) << u.text;
        for (const auto &[k, v] : keys) {
            if (k == "[Unit]Description") {
                // No specifier is left for systemd to expand, nothing continues the line
                std::string rest = v;
                for (std::size_t at = rest.find("%%"); at != std::string::npos; at = rest.find("%%"))
                    rest.erase(at, 2);
                EXPECT_EQ(rest.find('%'), std::string::npos) << v;
                EXPECT_NE(v.back(), '\\');
            }
        }
        EXPECT_EQ(keys.count("[Service]ExecStart"), u.name == "quillmere-set-7.service" ? 2u
                                                    : u.name == "quillmere-set-7-plug.service" ? 1u : 0u);
    }
    // systemd itself finds the program at its hostile path (a changed first
    // word is "not executable"), and takes every line
    if (have_analyze()) {
        const auto r = verify_units(units);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    // A program path systemd would refuse is refused here, naming it
    env.cli = data + "/quillmere-cli";
    try {
        qm::schedule_units(env, def, {1});
        ADD_FAILURE() << "not refused";
    } catch (const qm::RequestError &e) {
        EXPECT_NE(std::string(e.what()).find(env.cli), std::string::npos) << e.what();
    }
    fs::remove_all(tmp);
}

TEST(ScheduleUnits, ExecArgumentEscapes) {
    struct Case {
        const char *name;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "/usr/bin/quillmere-cli", "\"/usr/bin/quillmere-cli\""},
        {"specifier and variable", "%h$HOME", "\"%%h$$HOME\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"line break and tab", "a\nb\tc", "\"a\\x0ab\\x09c\""},
        {"UTF-8 kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"not UTF-8", "x\xff\xc3", "\"x\\xff\\xc3\""},
        {"empty", "", "\"\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qm::systemd_exec_argument(c.in), c.out);
    }
    // systemd expands no variable in the program's own path
    EXPECT_EQ(qm::systemd_exec_argument("/opt/$x%y/quillmere-cli", true), "\"/opt/$x%%y/quillmere-cli\"");
}
