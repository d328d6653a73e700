// SPDX-License-Identifier: GPL-3.0-or-later
// Deterministic test trees for the benchmarks: the same seed and profile give
// the same names, sizes, contents and times on every machine.
//   gen_tree PROFILE DIR [SEED]
//   PROFILE: small (100,000 files of 1-16 KiB in ~2,000 folders, depth <= 6)
//            large (40 files of 16-64 MiB, content deflates about 2:1)
//            mixed (4,000 files, log-uniform 0 B .. 8 MiB)
//            empty (1,000,000 empty files in 1,000 folders)
//            million (1,000,000 files of 1 KiB in ~10,000 folders, depth <= 6)
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// Xorshift generator: each next() shifts and mixes the 64-bit state, so the same starting state
// always yields the same sequence, and a zero state would stay zero forever.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Keeps the top 53 bits and scales them into [0, 1), the range the mixed profile's log-uniform
    // sizes need.
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    // Both ends are included: range(1024, 16384) can return 1024 or 16384.
    std::uint64_t range(std::uint64_t lo, std::uint64_t hi) { return lo + next() % (hi - lo + 1); }
};

// Uses errno, so call it right after the failing system call, before anything else can change
// errno.
void die(const std::string &what) {
    std::fprintf(stderr, "gen_tree: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void make_dirs(const std::string &path) {
    std::string cur;
    // Creates every prefix in turn, like mkdir -p: for "out/a/b" it makes "out", "out/a", then
    // "out/a/b".
    for (std::size_t i = 0; i <= path.size(); ++i) {
        // The i > 0 test skips the leading slash of an absolute path, which would otherwise give
        // an empty prefix.
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            cur = path.substr(0, i);
            // EEXIST is tolerated, so existing folders and repeated runs are fine.
            if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) die(cur);
        }
    }
}

// Half of every 4 KiB block is random, half is a repeated phrase: about 2:1 under Deflate.
void fill(std::vector<char> &buf, std::size_t n, Rng &rng) {
    static const char phrase[] = "QuillMere benchmark payload, line after line of ordinary text. ";
    buf.resize(n);
    // The last block may be short: with n = 5000 the blocks are 4096 and 904 bytes, and the second
    // has 452 random bytes.
    for (std::size_t off = 0; off < n; off += 4096) {
        std::size_t block = std::min<std::size_t>(4096, n - off);
        std::size_t half = block / 2;
        // Random bytes go eight at a time, and the final copy is cut to what is left of the half.
        for (std::size_t i = 0; i < half; i += 8) {
            std::uint64_t r = rng.next();
            std::memcpy(buf.data() + off + i, &r, std::min<std::size_t>(8, half - i));
        }
        // The phrase restarts at the midpoint of each block, so the text halves of all blocks
        // match.
        for (std::size_t i = half; i < block; ++i) buf[off + i] = phrase[(i - half) % (sizeof phrase - 1)];
    }
}

void write_file(const std::string &path, std::size_t size, Rng &rng, std::vector<char> &buf, std::int64_t mtime) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die(path);
    std::size_t left = size;
    while (left > 0) {
        // Writes at most 8 MiB at a time, so the shared buffer never grows past that, even for 64
        // MiB files.
        std::size_t n = std::min<std::size_t>(left, 8 << 20);
        fill(buf, n, rng);
        if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) die(path);
        left -= n;
    }
    ::close(fd);
    // Sets both access and modification time to the given second, so the times do not depend on
    // when the tree was made.
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(path.c_str(), tv);
}

std::vector<std::string> make_folders(const std::string &root, int count, int max_depth, Rng &rng) {
    std::vector<std::string> dirs{root};
    std::vector<int> depth{0};
    for (int i = 0; i < count; ++i) {
        std::size_t parent;
        // Picks parents until one is below max_depth; the root at depth 0 always qualifies, so the
        // loop ends whenever max_depth > 0.
        do parent = rng.next() % dirs.size(); while (depth[parent] >= max_depth);
        // The loop index makes each folder name unique, so two folders never share a name within
        // one parent.
        std::string d = dirs[parent] + "/d" + std::to_string(i);
        make_dirs(d);
        dirs.push_back(d);
        depth.push_back(depth[parent] + 1);
    }
    return dirs;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gen_tree small|large|mixed|empty|million DIR [SEED]\n");
        return 2;
    }
    std::string profile = argv[1], root = argv[2];
    // The | 1 forces an odd, hence nonzero, seed, since a zero state would make every number zero.
    Rng rng{argc > 3 ? std::strtoull(argv[3], nullptr, 10) | 1 : 20261215};
    make_dirs(root);
    std::vector<char> buf;
    // Each file gets base_time plus its index, so times are distinct and one second apart.
    const std::int64_t base_time = 1700000000;
    if (profile == "small") {
        auto dirs = make_folders(root, 2000, 6, rng);
        for (int i = 0; i < 100000; ++i)
            write_file(dirs[rng.next() % dirs.size()] + "/f" + std::to_string(i) + ".txt",
                       rng.range(1024, 16384), rng, buf, base_time + i);
    } else if (profile == "large") {
        for (int i = 0; i < 40; ++i)
            write_file(root + "/large" + std::to_string(i) + ".bin", rng.range(16u << 20, 64u << 20), rng, buf,
                       base_time + i);
    } else if (profile == "mixed") {
        auto dirs = make_folders(root, 200, 4, rng);
        for (int i = 0; i < 4000; ++i) {
            // log-uniform over 1 B .. 8 MiB, with a few empty files
            double e = rng.unit() * std::log(8.0 * 1024 * 1024);
            // About one file in 50 is empty; the rest range from 1 B up to just under 8 MiB.
            std::size_t size = rng.next() % 50 == 0 ? 0 : static_cast<std::size_t>(std::exp(e));
            write_file(dirs[rng.next() % dirs.size()] + "/m" + std::to_string(i) + ".dat", size, rng, buf,
                       base_time + i);
        }
    } else if (profile == "million") {
        auto dirs = make_folders(root, 10000, 6, rng);
        for (int i = 0; i < 1000000; ++i)
            write_file(dirs[rng.next() % dirs.size()] + "/m" + std::to_string(i) + ".txt", 1024, rng, buf,
                       base_time + i);
    } else if (profile == "empty") {
        // Draws no random numbers, so the empty tree is the same for every seed.
        for (int d = 0; d < 1000; ++d) {
            std::string dir = root + "/e" + std::to_string(d);
            make_dirs(dir);
            for (int i = 0; i < 1000; ++i) {
                std::string p = dir + "/z" + std::to_string(i);
                int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd < 0) die(p);
                ::close(fd);
            }
        }
    } else {
        std::fprintf(stderr, "gen_tree: unknown profile %s\n", profile.c_str());
        return 2;
    }
    return 0;
}
