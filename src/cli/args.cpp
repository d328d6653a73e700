// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/args.h"

#include "cli/command_table.h"

namespace qm::cli {

namespace {

// Pairs a long option's name, as typed without the leading "--", with its Option bit and says
// whether it reads a value. OPTIONS is the one list that read_tokens checks names against,
// set_option records bits from and option_name maps bits back from.
struct OptionName {
    const char *name;
    unsigned bit;      // 0 for options every command takes
    // When true, the value comes from "--name=VALUE" or else from the next argv token, and
    // read_tokens refuses an empty one either way.
    bool takes_value;
};

// To add an option, it needs an entry here, a branch in set_option and a field in Invocation. An
// entry with bit 0 is never tested against a command's options mask, so --db, --help and --version
// are accepted with any command.
const OptionName OPTIONS[] = {
    {"db", 0, true},          {"help", 0, false},          {"version", 0, false},
    {"json", OPT_JSON, false}, {"global", OPT_GLOBAL, false}, {"verify", OPT_VERIFY, false},
    {"report", OPT_REPORT, true}, {"events", OPT_EVENTS, true},
    {"quiet", OPT_QUIET, false},  {"verbose", OPT_VERBOSE, false},
    {"repair", OPT_REPAIR, false}, {"to", OPT_TO, true}, {"path", OPT_PATH, true},
    {"overwrite", OPT_OVERWRITE, false}, {"dry-run", OPT_DRY_RUN, false},
    {"as-of", OPT_AS_OF, true},
    {"all", OPT_ALL, false}, {"wait-for-device", OPT_WAIT_DEVICE, true}, {"if-older-than", OPT_IF_OLDER, true},
    {"notify", OPT_NOTIFY, false}, {"require-space", OPT_REQUIRE_SPACE, false},
    {"limit", OPT_LIMIT, true}, {"wait-catalogue", OPT_WAIT_CATALOGUE, true},
};

// A whole number of seconds or hours, 0 to 1000000.
int count_value(const std::string &name, const std::string &value) {
    int n = 0;
    // The seven-digit cap keeps n within int, since 9999999 fits easily, so the range test below
    // cannot see an overflowed value. "1000001" passes this cap and is then refused by n >
    // 1000000, while "0000005" gives 5.
    bool ok = !value.empty() && value.size() <= 7;
    for (char c : value) {
        // The loop keeps running after a bad character; n is then meaningless, but ok is already
        // false, so it is never returned.
        if (c < '0' || c > '9') ok = false;
        else n = n * 10 + (c - '0');
    }
    if (!ok || n > 1000000) throw UsageError("option '--" + name + "' needs a whole number, not '" + value + "'");
    return n;
}

// For flag options the value is empty and ignored. A repeated option overwrites its earlier value,
// except --path, which appends. The option's bit is then added to seen so that check_for_command
// can test it against the command.
void set_option(Invocation &inv, const std::string &name, std::string value, unsigned &seen) {
    if (name == "db") inv.db = std::move(value);
    else if (name == "help") inv.help = true;
    else if (name == "version") inv.version = true;
    else if (name == "json") inv.json = true;
    else if (name == "global") inv.global = true;
    else if (name == "verify") inv.verify = true;
    else if (name == "report") inv.report = std::move(value);
    else if (name == "events") inv.events = std::move(value);
    else if (name == "quiet") inv.quiet = true;
    else if (name == "verbose") inv.verbose = true;
    else if (name == "repair") inv.repair = true;
    else if (name == "to") inv.to = std::move(value);
    else if (name == "path") inv.paths.push_back(std::move(value));
    else if (name == "overwrite") inv.overwrite = true;
    else if (name == "dry-run") inv.dry_run = true;
    else if (name == "as-of") inv.as_of = std::move(value);
    else if (name == "all") inv.all = true;
    else if (name == "wait-for-device") inv.wait_for_device = count_value(name, value);
    else if (name == "if-older-than") inv.if_older_than = count_value(name, value);
    else if (name == "wait-catalogue") inv.wait_catalogue = count_value(name, value);
    else if (name == "notify") inv.notify = true;
    else if (name == "require-space") inv.require_space = true;
    else if (name == "limit") inv.limit = std::move(value);
    // This looks the name up in OPTIONS again only to find its bit. Entries with bit 0 add nothing
    // to seen. The -q and -v short forms reach this line too, so their bits are recorded like
    // those of the long forms.
    for (const auto &o : OPTIONS)
        if (name == o.name) seen |= o.bit;
}

// Reverse lookup used only to build the "does not apply" message. It is called only with single
// bits that are in use. It returns "" when no entry carries the bit.
const char *option_name(unsigned bit) {
    for (const auto &o : OPTIONS)
        if (o.bit == bit) return o.name;
    return "";
}

}  // namespace

namespace {

// Sorts the tokens into options (checked against the known names and set on
// `inv`, each remembered in `seen`) and words, in order.
void read_tokens(Invocation &inv, int argc, char **argv, unsigned &seen) {
    // Once "--" has been seen, every later token is a word, even one that starts with '-'.
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string token = argv[i];
        // A lone "-" and an empty token count as words, not as options.
        if (options_done || token == "-" || token.empty() || token[0] != '-') {
            inv.words.push_back(token);
            continue;
        }
        if (token == "--") {
            options_done = true;
            continue;
        }
        if (token == "-h") {
            inv.help = true;
            continue;
        }
        if (token == "-q" || token == "-v") {
            set_option(inv, token == "-q" ? "quiet" : "verbose", {}, seen);
            continue;
        }
        // A prefix test: any other single-dash token, such as "-x" or a combined "-qv", is refused
        // here.
        if (token.rfind("--", 0) != 0) throw UsageError("unknown option '" + token + "'");
        std::string name = token.substr(2);
        std::optional<std::string> inline_value;
        // Splits at the first '=', so "--report=a=b.json" gives the name "report" and the value
        // "a=b.json". "--json=" leaves an empty inline value, which is refused below because json
        // takes no argument.
        if (auto eq = name.find('='); eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptionName *known = nullptr;
        for (const auto &o : OPTIONS)
            if (name == o.name) known = &o;
        if (!known) throw UsageError("unknown option '--" + name + "'");
        std::string value;
        // Without an inline value, the next token is taken whatever it looks like, so in "--to
        // --json" the value is "--json". i is advanced so the loop does not read that token again.
        if (known->takes_value) {
            if (inline_value) value = *inline_value;
            else if (i + 1 < argc) value = argv[++i];
            else throw UsageError("option '--" + name + "' needs an argument");
            if (value.empty()) throw UsageError("option '--" + name + "' needs a non-empty argument");
        } else if (inline_value) {
            throw UsageError("option '--" + name + "' takes no argument");
        }
        set_option(inv, name, std::move(value), seen);
    }
}

// Matches the longest command name the words start with; returns how many
// words it took.
std::size_t match_command(Invocation &inv) {
    // The words stay in inv.words; the count returned lets parse_command_line cut the command name
    // off when it fills args. A group word with no second word, or with an unknown one, leaves
    // command null and returns 0.
    if (inv.words.empty()) return 0;
    const std::string &first = inv.words[0];
    if (is_group(first)) {
        // The lookup key joins the two words with exactly one space, so table names of grouped
        // commands must be written that way.
        if (inv.words.size() >= 2) inv.command = find_command(first + " " + inv.words[1]);
        return inv.command ? 2 : 0;
    }
    inv.command = find_command(first);
    return inv.command ? 1 : 0;
}

// The command's own rules: which options apply, how many arguments, and
// whatever else its entry checks.
void check_for_command(Invocation &inv, unsigned seen) {
    const CommandSpec &cmd = *inv.command;
    // Walks every single bit from 1 up to OPT_LAST. Any option that was given but is missing from
    // the command's mask is refused, and the message names the first such option in bit order.
    for (unsigned bit = 1; bit <= OPT_LAST; bit <<= 1)
        if ((seen & bit) && !(cmd.options & bit))
            throw UsageError("option '--" + std::string(option_name(bit)) + "' does not apply to '" + cmd.name + "'");

    if (inv.quiet && inv.verbose) throw UsageError("options '--quiet' and '--verbose' exclude each other");

    // arg_count, when an entry has one, replaces min_args and max_args; for example, exclude add
    // with --global allows exactly one argument.
    const ArgCount count = cmd.arg_count ? cmd.arg_count(inv) : ArgCount{cmd.min_args, cmd.max_args};
    if (inv.args.size() < count.min)
        throw UsageError(std::string("missing argument for '") + cmd.name + "' (usage: " + cmd.name + " " +
                         cmd.synopsis + ")");
    if (inv.args.size() > count.max)
        throw UsageError("unexpected argument '" + inv.args[count.max] + "' for '" + cmd.name + "'");
    // A command whose mask includes OPT_TO does not merely accept --to, it requires it.
    if ((cmd.options & OPT_TO) && !inv.to)
        throw UsageError(std::string("option '--to FOLDER' is required for '") + cmd.name + "'");
    // The entry's own check runs last, so it sees options and argument counts that have already
    // passed the checks above.
    if (cmd.check) cmd.check(inv);
}

}  // namespace

// Tokens are read before the command is matched, so options may stand anywhere before "--".
// Unknown or malformed options still throw in read_tokens even when --help or --version is given.
Invocation parse_command_line(int argc, char **argv) {
    Invocation inv;
    unsigned seen = 0;
    read_tokens(inv, argc, argv, seen);
    const std::size_t used = match_command(inv);
    if (inv.help || inv.version) return inv;

    if (inv.words.empty()) throw UsageError("missing command");
    // Picks which message fits: the first word is neither a command nor a group, or it is a group
    // with no second word, or the pair names no command.
    if (!inv.command) {
        const std::string &first = inv.words[0];
        if (!is_group(first)) throw UsageError("unknown command '" + first + "'");
        if (inv.words.size() < 2) throw UsageError("missing subcommand after '" + first + "'");
        throw UsageError("unknown command '" + first + " " + inv.words[1] + "'");
    }
    // Drops the words the command name used: "set versions Documents 30" uses 2 words and leaves
    // args as {"Documents", "30"}.
    inv.args.assign(inv.words.begin() + static_cast<std::ptrdiff_t>(used), inv.words.end());
    check_for_command(inv, seen);
    return inv;
}

}  // namespace qm::cli
