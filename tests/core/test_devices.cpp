// SPDX-License-Identifier: GPL-3.0-or-later
// Device listing from lsblk, the device under a path and the re-location of a
// saved destination, all against a fake lsblk placed first on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/system/devices.h"
#include "support/fake_lsblk.h"

namespace fs = std::filesystem;
using qm::Device;

namespace {

// Each search resumes just past the inserted text, so a replacement that itself contains `from` is
// not scanned again. For example, "{tmp}/a/{tmp}" with "/t" becomes "/t/a/t".
std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A temporary folder with the fake lsblk in bin/; PATH and the working folder
// are restored afterwards.
class Devices : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv can return null, so an unset PATH is saved as an empty string and TearDown sets
        // PATH to empty instead of leaving it unset.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        old_cwd_ = fs::current_path();
        // mkdtemp overwrites the trailing XXXXXX in place, which is why the template is a mutable
        // string. The ASSERT ends SetUp if no folder could be made.
        std::string templ = (fs::temp_directory_path() / "qm-devices-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        tmp_ = templ;
        bin_ = tmp_ + "/bin";
        fs::create_directory(bin_);
    }
    // PATH and the working folder go back first. Cases change PATH, and DeviceForPath chdirs into
    // tmp_, which is then removed.
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        fs::current_path(old_cwd_);
        fs::remove_all(tmp_);
    }

    // Installs the fake printing `json`, with {tmp} standing for the temp folder.
    void lsblk_prints(const std::string &json, int exit_code = 0) {
        // The {tmp} placeholders let the fixed LISTING name mount points inside this run's
        // randomly named temporary folder.
        qm::test::write_fake_lsblk(bin_, replace_all(json, "{tmp}", tmp_), exit_code);
    }
    // Real folders are needed where device_for_path has to resolve links, "." or ".." against the
    // disk.
    void mkdirs(const std::string &rel) { fs::create_directories(tmp_ + "/" + rel); }

    std::string tmp_, bin_;
    std::string old_path_;
    fs::path old_cwd_;
};

// Holds only the four Device fields the tests compare. to_record below writes them under the keys
// uuid, label, mount and removable.
struct Expected {
    std::string uuid, label, mount;
    bool removable;
};

// The size is asserted first so the loop never indexes past the shorter list. The trace names the
// failing record's index.
void expect_devices(const std::vector<Device> &got, const std::vector<Expected> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(got[i].uuid, want[i].uuid);
        EXPECT_EQ(got[i].label, want[i].label);
        EXPECT_EQ(got[i].mount, want[i].mount);
        EXPECT_EQ(got[i].removable, want[i].removable);
    }
}

// A disk without UUID whose partitions carry them, a partition mounted twice,
// one that is not mounted, a removable stick with empty and null mount points
// and a nested child, and a loop device in the old single-"mountpoint" form.
const char *const LISTING = R"({
   "blockdevices": [
      {"name": "sda", "uuid": null, "label": null, "mountpoints": [null], "rm": false, "type": "disk",
       "children": [
          {"name": "sda1", "uuid": "AAAA", "label": "root", "mountpoints": ["/"], "rm": false, "type": "part"},
          {"name": "sda2", "uuid": "BBBB", "label": null, "mountpoints": ["{tmp}/data", "{tmp}/data/inner"], "rm": false, "type": "part"},
          {"name": "sda3", "uuid": "CCCC", "label": "spare", "mountpoints": [null], "rm": false, "type": "part"}
       ]},
      {"name": "sdb", "uuid": "DDDD", "label": "USB", "mountpoints": ["", null, "{tmp}/usb"], "rm": true, "type": "disk",
       "children": [
          {"name": "sdb1", "uuid": "", "mountpoints": ["{tmp}/nouuid"], "rm": true, "type": "part",
           "children": [
              {"name": "crypt", "uuid": "EEEE", "label": "inner", "mountpoints": ["{tmp}/usb/inner"], "rm": true, "type": "crypt"}
           ]}
       ]},
      {"name": "loop0", "uuid": "FFFF", "label": null, "mountpoint": "/snap/x", "rm": false, "type": "loop"},
      {"name": "sdc", "uuid": "GGGG", "label": "tie", "mountpoints": ["{tmp}/tie-link"], "rm": "1", "type": "disk"},
      {"name": "sdd", "uuid": "HHHH", "label": "tie", "mountpoints": ["{tmp}/tie"], "rm": false, "type": "disk"}
   ]
})";

}  // namespace

// Traced against LISTING: sda has no UUID and only a null mount, so it yields nothing, but its
// children are still walked. sda2 gives one record per mount point. sda3 is not mounted and is
// dropped. On sdb, "" and null are skipped. sdb1 has an empty UUID and is dropped, but its crypt
// child is kept. loop0 has no "mountpoints" array and is skipped. The string "1" in sdc's rm is
// not true.
TEST_F(Devices, ListsOneRecordPerMountPointDepthFirst) {
    // GIVEN
    lsblk_prints(LISTING);
    // WHEN
    auto devices = qm::mounted_devices();
    // THEN: own records before children's; "rm" only counts when it is true
    expect_devices(devices, {
                                {"AAAA", "root", "/", false},
                                {"BBBB", "", tmp_ + "/data", false},
                                {"BBBB", "", tmp_ + "/data/inner", false},
                                {"DDDD", "USB", tmp_ + "/usb", true},
                                {"EEEE", "inner", tmp_ + "/usb/inner", true},
                                {"GGGG", "tie", tmp_ + "/tie-link", false},
                                {"HHHH", "tie", tmp_ + "/tie", false},
                            });
    // The fake writes the arguments it received one per line. This checks that JSON output with
    // exactly these six columns was requested.
    EXPECT_EQ(qm::test::fake_lsblk_args(bin_), "-J\n-o\nNAME,UUID,LABEL,MOUNTPOINTS,RM,TYPE\n");
    // devices[3] is sdb's record. Its serialized keys come out in this order.
    EXPECT_EQ(devices[3].to_record().dump(),
              R"({"uuid":"DDDD","label":"USB","mount":")" + tmp_ + R"(/usb","removable":true})");
}

TEST_F(Devices, KeepsNonUtf8LabelsAndMountsAsBytes) {
    // GIVEN: lsblk prints file names raw; a genuine code point of the
    // private-use block U+10FFxx must survive as well
    const std::string mount = tmp_ + "/caf\xe9-\xff";
    const std::string label = "L\xfe\xf4\x8f\xbe\x80";  // 0xfe, then U+10FF80
    // Inside the raw literal, \t is a JSON escape, so the parser must decode it to a real tab. The
    // second device has no "rm" and reads as not removable.
    lsblk_prints(R"({"blockdevices": [{"uuid": "U1", "label": ")" + label + R"(", "mountpoints": [")" + mount +
                 R"("], "rm": true}, {"uuid": "U2", "label": "tab\tA", "mountpoints": ["/x"]}]})");
    // WHEN
    auto devices = qm::mounted_devices();
    // THEN
    expect_devices(devices, {{"U1", label, mount, true}, {"U2", "tab\tA", "/x", false}});
}

// Every case must yield an empty list, no device for "/", and no resolution of a path that exists
// on disk, even though a valid listing would contain AAAA at "/".
TEST_F(Devices, UnreadableListingGivesNothing) {
    struct Case {
        const char *name;
        std::string output;
        int exit_code;
        bool tool_missing;
    };
    // valid is the output in both the first and the last case, so those two fail only through the
    // exit code or the missing tool.
    const std::string valid = R"({"blockdevices": [{"uuid": "AAAA", "mountpoints": ["/"]}]})";
    const Case cases[] = {
        {"non-zero exit despite valid output", valid, 1, false},
        {"garbage", "lsblk: unknown column: MOUNTPOINTS\n", 0, false},
        {"truncated JSON", valid.substr(0, valid.size() - 3), 0, false},
        {"empty output", "", 0, false},
        {"not an object", "[1, 2, 3]", 0, false},
        {"blockdevices null", R"({"blockdevices": null})", 0, false},
        {"blockdevices not a list", R"({"blockdevices": "sda"})", 0, false},
        {"no mountpoints array", R"({"blockdevices": [{"uuid": "AAAA", "mountpoint": "/"}]})", 0, false},
        {"tool not on PATH", valid, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // GIVEN
        lsblk_prints(c.output, c.exit_code);
        // PATH points at a folder that does not exist, so no lsblk can be found at all.
        if (c.tool_missing) ::setenv("PATH", (tmp_ + "/nowhere").c_str(), 1);
        // WHEN / THEN
        EXPECT_TRUE(qm::mounted_devices().empty());
        EXPECT_FALSE(qm::device_for_path("/").has_value());
        auto [dir, dev] = qm::resolve_saved_destination(tmp_, "AAAA", "/");
        EXPECT_FALSE(dir.has_value());
        EXPECT_FALSE(dev.has_value());
        ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
    }
}

// Builds 20000 nested levels, each with its own UUID and mount, so one record is expected per
// level. Each "]}" closes one children array and its object.
TEST_F(Devices, DeepGarbageDoesNotCrash) {
    std::string deep = R"({"blockdevices": [)";
    for (int i = 0; i < 20000; ++i) deep += R"({"uuid": "U", "mountpoints": ["/m"], "children": [)";
    for (int i = 0; i < 20000; ++i) deep += "]}";
    // Closes the outer blockdevices array and the root object.
    deep += "]}";
    EXPECT_EQ(qm::parse_lsblk_json(deep).size(), 20000u);
}

TEST_F(Devices, DeviceForPathPicksLongestContainingMountPoint) {
    // GIVEN
    mkdirs("data/inner/x");
    mkdirs("usb/inner");
    mkdirs("usb2");
    mkdirs("tie");
    fs::create_directory_symlink(tmp_ + "/usb", tmp_ + "/usb-link");
    // The relative target "tie" resolves against the link's folder, so tie-link leads to tmp/tie.
    // LISTING mounts sdc at tie-link and sdd at tie, so both resolve to the same folder.
    fs::create_directory_symlink("tie", tmp_ + "/tie-link");
    lsblk_prints(LISTING);
    // Lets the relative case "usb/f" resolve against tmp_. TearDown restores the old working
    // folder.
    ASSERT_EQ(::chdir(tmp_.c_str()), 0);
    struct Case {
        const char *name;
        std::string path;
        std::string mount;  // empty: absent
    };
    const Case cases[] = {
        {"root filesystem", "/", "/"},
        {"folder on the root filesystem", tmp_, "/"},
        {"component-wise, not by prefix", tmp_ + "/usb2", "/"},
        {"removable drive", tmp_ + "/usb", tmp_ + "/usb"},
        {"missing tail kept", tmp_ + "/usb/not/yet/there", tmp_ + "/usb"},
        {"nested device wins", tmp_ + "/usb/inner/f", tmp_ + "/usb/inner"},
        {"same device twice, longer wins", tmp_ + "/data/inner/x", tmp_ + "/data/inner"},
        {"shorter mount of same device", tmp_ + "/data/x", tmp_ + "/data"},
        {"dot-dot resolved", tmp_ + "/usb/inner/../f", tmp_ + "/usb"},
        {"dot and repeated slashes", tmp_ + "//usb/./inner/", tmp_ + "/usb/inner"},
        {"through a symbolic link", tmp_ + "/usb-link/inner/f", tmp_ + "/usb/inner"},
        {"relative to the working folder", "usb/f", tmp_ + "/usb"},
        // Both mount points resolve to tmp/tie: equal score, the first record wins.
        {"tie goes to the first record", tmp_ + "/tie/f", tmp_ + "/tie-link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // WHEN
        auto dev = qm::device_for_path(c.path);
        // THEN
        ASSERT_TRUE(dev.has_value());
        // The expected mount is the text lsblk printed, not its resolved form. In the tie case
        // this is "/tie-link", not ".../tie".
        EXPECT_EQ(dev->mount, c.mount);
    }
}

// With no device mounted at "/", a path outside every listed mount gives no device rather than a
// fallback.
TEST_F(Devices, DeviceForPathWithoutRootDevice) {
    lsblk_prints(R"({"blockdevices": [{"uuid": "DDDD", "mountpoints": ["{tmp}/usb"], "rm": true}]})");
    EXPECT_FALSE(qm::device_for_path(tmp_ + "/usb2/f").has_value());
    EXPECT_EQ(qm::device_for_path(tmp_ + "/usb/f")->uuid, "DDDD");
}

// Traced: for path /media/u/OLD/Backups/PC saved under /media/u/OLD, the tail Backups/PC is
// appended to BBBB's first current mount, giving /media/u/OLD1/Backups/PC. When the path is not
// under the saved mount component by component, or no mount was saved, only the device's mount is
// returned. When the saved mount is "/", the whole path becomes the tail.
TEST_F(Devices, ResolveSavedDestination) {
    // GIVEN: BBBB is now at /media/u/OLD1 (first of its records), root at "/"
    lsblk_prints(R"({"blockdevices": [
        {"uuid": "AAAA", "label": "root", "mountpoints": ["/"]},
        {"uuid": "BBBB", "label": "OLD", "mountpoints": ["/media/u/OLD1", "/mnt/second"], "rm": true},
        {"uuid": "CCCC", "mountpoints": ["/media/u/NEW/"]}]})");
    mkdirs("existing");
    struct Case {
        const char *name;
        std::string path, uuid, mount;
        // nullopt means no folder is found.
        std::optional<std::string> dir;
        std::optional<std::string> device;  // uuid of the device found
    };
    const Case cases[] = {
        {"re-located below the new mount point", "/media/u/OLD/Backups/PC", "BBBB", "/media/u/OLD",
         "/media/u/OLD1/Backups/PC", "BBBB"},
        {"saved path is the old mount point", "/media/u/OLD", "BBBB", "/media/u/OLD", "/media/u/OLD1", "BBBB"},
        {"slashes and dots do not count", "/media//u/./OLD/Backups/", "BBBB", "/media/u/OLD/", "/media/u/OLD1/Backups",
         "BBBB"},
        {"not under the saved mount point", "/media/u/OLDER/Backups", "BBBB", "/media/u/OLD", "/media/u/OLD1", "BBBB"},
        {"no saved mount point", "/media/u/OLD/Backups", "BBBB", "", "/media/u/OLD1", "BBBB"},
        {"saved mount point was the root", "/Backups/PC", "BBBB", "/", "/media/u/OLD1/Backups/PC", "BBBB"},
        {"new mount point printed with a slash", "/media/u/X/B", "CCCC", "/media/u/X", "/media/u/NEW/B", "CCCC"},
        {"unmounted UUID, existing path", tmp_ + "/existing", "ZZZZ", "/", std::nullopt, std::nullopt},
        {"UUID compared exactly", "/media/u/OLD/B", "bbbb", "/media/u/OLD", std::nullopt, std::nullopt},
        {"no UUID, existing path unchanged", tmp_ + "//existing/", "", "", tmp_ + "//existing/", "AAAA"},
        {"no UUID, missing path", tmp_ + "/missing", "", "/", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // WHEN
        auto [dir, dev] = qm::resolve_saved_destination(c.path, c.uuid, c.mount);
        // THEN
        EXPECT_EQ(dir, c.dir);
        // Devices are compared by UUID only.
        EXPECT_EQ(dev ? std::optional<std::string>(dev->uuid) : std::nullopt, c.device);
    }
}

// lsblk exits with 2 and prints nothing, yet an empty UUID with an existing folder still yields
// that folder. Only the device is absent.
TEST_F(Devices, NoUuidBranchWithoutDeviceData) {
    // GIVEN: lsblk fails, the saved folder exists
    lsblk_prints("", 2);
    // WHEN
    auto [dir, dev] = qm::resolve_saved_destination(tmp_, "", "");
    // THEN: the folder is used, without a device
    EXPECT_EQ(dir, tmp_);
    EXPECT_FALSE(dev.has_value());
}
