// kanvel-sim: runs simulated terminals and ISDN adapters on loopback addresses until
// SIGINT or SIGTERM, logging one line per request and answer to stderr; and
// "kanvel-sim ctl", which asks a running one through its control socket.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kanvel_codes.h"
#include "sim/config.h"
#include "sim/control.h"
#include "sim/simulator.h"

#if __has_include(<CLI/CLI.hpp>)
#include <CLI/CLI.hpp>
// Decides which parser is built: with the header present main sets up a CLI::App, otherwise
// ParseArgs is compiled. Both fill the same Options, so a new option has to go into both.
#define KANVEL_SIM_HAVE_CLI11 1
#endif

namespace {

struct Options {
    // -1 means the option was not given, which keeps the port from the config file; 0 is a real
    // value and asks for a free port.
    int port = -1;
    std::string config_file, write_ini, ready_file, control_socket;
    std::vector<std::string> terminals, adapters;
    bool ctl = false;  // kanvel-sim ctl --socket PATH WORDS...
    std::string ctl_socket;
    std::vector<std::string> ctl_words;
};

const char* kVersion = "kanvel-sim " KANVEL_VERSION_STRING;

[[maybe_unused]] const char* kUsage =
    "usage: kanvel-sim [--port N] [--config FILE] [--terminal NAME@ADDR[:PORT]]...\n"
    "                  [--adapter NAME@ADDR[:PORT]]... [--write-ini PATH] [--ready-file PATH]\n"
    "                  [--control-socket PATH]\n"
    "       kanvel-sim ctl [--socket PATH] list | set NAME KEY=VALUE | clear NAME [WHAT]\n"
    "                                      | received NAME [LAST]\n"
    "       kanvel-sim --version\n";

// The socket ctl talks to when --socket is not given.
constexpr const char* kControlEnv = "KANVEL_SIM_CONTROL";

// Exit status: 0 ok, 1 the simulator answered with an error, 2 it could not be asked.
int RunCtl(const Options& o) {
    std::string path = o.ctl_socket;
    // The option wins over the environment. A variable that is set but empty ends in the same
    // error as a missing one.
    if (path.empty() && std::getenv(kControlEnv) != nullptr) path = std::getenv(kControlEnv);
    if (path.empty()) {
        std::cerr << "kanvel-sim ctl: no control socket: give --socket PATH or set " << kControlEnv
                  << "\n";
        return 2;
    }
    // Reached only with the small parser, since CLI11 itself insists on the request words.
    if (o.ctl_words.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    std::string request, reply, error;
    // The words are joined with single blanks into the one request line, so set, T1 and
    // fault=no-answer become "set T1 fault=no-answer". Shell quoting is lost here: a quoted
    // argument with blanks looks like several words to the simulator.
    for (const auto& w : o.ctl_words) request += (request.empty() ? "" : " ") + w;
    const auto result = kanvel::sim::ControlRequest(path, request, reply, error);
    if (result == kanvel::sim::ControlResult::Ok) {
        std::cout << reply;
        return 0;
    }
    std::cerr << "kanvel-sim ctl: " << error << "\n";
    return result == kanvel::sim::ControlResult::Error ? 1 : 2;
}

#ifndef KANVEL_SIM_HAVE_CLI11
// A small parser for when CLI11 is not installed: "--opt value" or "--opt=value".
int ParseArgs(int argc, char** argv, Options& o) {
    // Returns -1 when the program should go on, otherwise the exit status main returns at once.
    // The word ctl counts only as the first argument.
    if (argc > 1 && std::string(argv[1]) == "ctl") {
        o.ctl = true;
        int i = 2;
        // The socket option is recognised only directly after ctl; further on it would become part
        // of the request.
        if (i < argc && std::string(argv[i]).rfind("--socket", 0) == 0) {
            std::string arg = argv[i++];
            // "--socket" has 8 characters, so '=' sits at index 8 and the value starts at 9. The
            // size test sends "--socket=" with nothing behind it to the error below.
            if (arg.size() > 9 && arg[8] == '=') o.ctl_socket = arg.substr(9);
            else if (arg == "--socket" && i < argc) o.ctl_socket = argv[i++];
            else {
                std::cerr << "kanvel-sim: --socket needs a value\n" << kUsage;
                return 2;
            }
        }
        for (; i < argc; ++i) o.ctl_words.push_back(argv[i]);
        return -1;
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i], value;
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--version") {
            std::cout << kVersion << "\n";
            return 0;
        }
        size_t eq = arg.find('=');
        // Splits at the first '=', so a value may contain more of them: "--config=a=b.ini" gives
        // a=b.ini. The value is taken before the name is looked up, so an unknown option in last
        // place is reported as lacking a value.
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (i + 1 < argc) value = argv[++i];
        else {
            std::cerr << "kanvel-sim: " << arg << " needs a value\n" << kUsage;
            return 2;
        }
        if (arg == "--port") o.port = std::atoi(value.c_str());
        else if (arg == "--config") o.config_file = value;
        else if (arg == "--terminal") o.terminals.push_back(value);
        else if (arg == "--adapter") o.adapters.push_back(value);
        else if (arg == "--write-ini") o.write_ini = value;
        else if (arg == "--ready-file") o.ready_file = value;
        else if (arg == "--control-socket") o.control_socket = value;
        else {
            std::cerr << "kanvel-sim: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
    }
    return -1;
}
#endif

bool WriteText(const std::string& path, const std::string& text) {
    // Written beside the target and then renamed over it, so a script polling for the path finds
    // either no new file or the whole text. Being in the same directory keeps the rename within
    // one file system.
    std::string tmp = path + ".tmp";
    {
        // The stream lives in its own block because its destructor flushes and closes the file,
        // which has to happen before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        if (!out) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
#ifdef KANVEL_SIM_HAVE_CLI11
    CLI::App app{"Simulated data-collection terminals and ISDN adapters on loopback addresses"};
    app.add_option("--port", o.port, "common port of all members (0 or missing: a free one)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--config", o.config_file,
                   "ini-style file with [terminal NAME] and [adapter NAME]");
    app.add_option("--terminal", o.terminals, "a terminal NAME@ADDR[:PORT]");
    app.add_option("--adapter", o.adapters, "an ISDN adapter NAME@ADDR[:PORT]");
    app.add_option("--write-ini", o.write_ini, "write the matching terminal.ini there");
    app.add_option("--ready-file", o.ready_file, "written with the common port once listening");
    app.add_option("--control-socket", o.control_socket,
                   "take control requests there (its directory is the user's own, mode 0700)");
    app.set_version_flag("--version", kVersion);
    CLI::App* ctl = app.add_subcommand("ctl", "ask a running simulator through its control socket");
    ctl->add_option("--socket", o.ctl_socket,
                    std::string("the simulator's --control-socket (default: $") + kControlEnv +
                        ")");
    ctl->add_option("request", o.ctl_words,
                    "list | set NAME KEY=VALUE | clear NAME [WHAT] | received NAME [LAST]")
        ->required();
    // None or one: without a subcommand the program runs the simulator.
    app.require_subcommand(0, 1);
    // This macro returns from main by itself after help, version or a parse error.
    CLI11_PARSE(app, argc, argv);
    o.ctl = ctl->parsed();
#else
    if (int rc = ParseArgs(argc, argv, o); rc >= 0) return rc;
#endif
    // Leaves before any config is read or signal blocked, so ctl stays a plain client that Ctrl-C
    // can end.
    if (o.ctl) return RunCtl(o);

    kanvel::sim::SimConfig config;
    std::string error;
    if (!o.config_file.empty()) {
        std::ifstream in(o.config_file, std::ios::binary);
        if (!in) {
            std::cerr << "kanvel-sim: cannot read " << o.config_file << "\n";
            return 2;
        }
        std::stringstream text;
        text << in.rdbuf();
        if (!kanvel::sim::ParseSimConfig(text.str(), config, error)) {
            std::cerr << "kanvel-sim: " << o.config_file << ": " << error << "\n";
            return 2;
        }
    }
    // Members from the command line are added behind those of the config file and do not replace
    // them.
    for (const auto& name_at_address : o.terminals) {
        kanvel::sim::TerminalConfig t;
        if (!kanvel::sim::ParseNameAtAddress(name_at_address, t.name, t.address, t.port, error)) {
            std::cerr << "kanvel-sim: " << error << "\n";
            return 2;
        }
        config.terminals.push_back(t);
    }
    for (const auto& name_at_address : o.adapters) {
        kanvel::sim::AdapterConfig a;
        if (!kanvel::sim::ParseNameAtAddress(name_at_address, a.name, a.address, a.port, error)) {
            std::cerr << "kanvel-sim: " << error << "\n";
            return 2;
        }
        config.adapters.push_back(a);
    }
    // Applied after the file was parsed, so the command line wins, with 0 as well.
    if (o.port >= 0) config.port = static_cast<uint16_t>(o.port);
    // With no member from either source, one terminal with the default settings is simulated.
    if (config.terminals.empty() && config.adapters.empty()) config.terminals.emplace_back();

    // Block the stop signals before any thread starts, so they reach sigwait only.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so this has to come before the
    // Simulator is constructed.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // whole process.
    signal(SIGPIPE, SIG_IGN);

    try {
        kanvel::sim::Simulator sim(config.port);
        std::mutex err_mu;
        sim.SetLogSink([&err_mu](const std::string& line) {
            // The same mutex guards the sink handed to the control server below, so their lines
            // are written one at a time.
            std::lock_guard g(err_mu);
            std::fprintf(stderr, "kanvel-sim: %s\n", line.c_str());
        });
        for (const auto& t : config.terminals) sim.AddTerminal(t);
        for (const auto& a : config.adapters) sim.AddAdapter(a);
        // Asked for only after all members were added, since the text is built from the simulator
        // and not from the config.
        if (!o.write_ini.empty() && !WriteText(o.write_ini, sim.TerminalIni())) {
            std::cerr << "kanvel-sim: cannot write " << o.write_ini << "\n";
            return 1;
        }
        // Before the ready file, so that a script that waited for it can use the control.
        kanvel::sim::ControlServer control(sim, [&err_mu](const std::string& line) {
            std::lock_guard g(err_mu);
            std::fprintf(stderr, "kanvel-sim: %s\n", line.c_str());
        });
        // Without a path the server object exists but is never started. It is declared after the
        // simulator it refers to, so it is also destroyed first, on the early returns too.
        if (!o.control_socket.empty() && !control.Start(o.control_socket, error)) {
            std::cerr << "kanvel-sim: " << error << "\n";
            return 1;
        }
        // The last start-up step that can fail, so the file's appearance means that members and
        // control are up. It holds the common port and a newline, for example "4000".
        if (!o.ready_file.empty() &&
            !WriteText(o.ready_file, std::to_string(sim.CommonPort()) + "\n")) {
            std::cerr << "kanvel-sim: cannot write " << o.ready_file << "\n";
            return 1;
        }
        std::fprintf(stderr, "kanvel-sim: listening, common port %u\n",
                     static_cast<unsigned>(sim.CommonPort()));
        int sig = 0;
        // A stop signal that came during start-up stayed pending because it was blocked; sigwait
        // takes it at once and the run ends in the normal way.
        sigwait(&stop_signals, &sig);
        std::fprintf(stderr, "kanvel-sim: signal %d, stopping\n", sig);
        // The control goes first, so that no request is still being handled while the simulator
        // shuts down.
        control.Stop();
        sim.Stop();
    } catch (const std::exception& e) {
        // Start-up and run-time failures exit with 1, bad arguments or configuration with 2. By
        // now unwinding has destroyed the control server, if there was one, and with it its
        // socket.
        std::cerr << "kanvel-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
