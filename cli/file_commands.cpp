// The file subcommands: the transfers (download, upload, program, system-download)
// and the terminal's file store (dir, query-file, delete, format, reader, page).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/tools.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "kanvel.h"

namespace kanvel::cli {

namespace {

// ---- Progress bar -------------------------------------------------------------

struct Progress {
    bool drawn = false;
};

void DrawProgress(long done, long total, void* context) {
    auto* progress = static_cast<Progress*>(context);
    progress->drawn = true;
    if (total > 0) {
        long percent = done >= total ? 100 : done * 100 / total;
        constexpr int kWidth = 40;
        int filled = static_cast<int>(percent * kWidth / 100);
        std::fprintf(stderr, "\r[%.*s%*s] %3ld%% %ld/%ld bytes", filled,
                     "########################################", kWidth - filled, "", percent, done,
                     total);
    } else {
        std::fprintf(stderr, "\r%ld bytes", done);
    }
    std::fflush(stderr);
}

// Runs a transfer with a progress bar on stderr when stderr is a terminal and no
// trace is printed there; a set of terminals shows its own lines instead.
int WithProgress(bool tracing, const Call& call, const std::function<int()>& transfer) {
    Progress progress;
    bool show = !tracing && !call.in_set && StderrIsTerminal();
    if (show) tools::SetTransferProgress(DrawProgress, &progress);
    int code = transfer();
    if (show) {
        tools::SetTransferProgress(nullptr, nullptr);
        if (progress.drawn) std::fputc('\n', stderr);
    }
    return code;
}

// The warning before a download of a file that holds the end-of-data byte.
void WarnOfDataEndMark(const std::string& path) {
    if (tools::HoldsDataEndMark(path.c_str()))
        std::fprintf(stderr,
                     "kanvel: warning: %s holds the byte 0xA6, which an upload takes as the end "
                     "of the data: the file cannot come back from the terminal whole\n",
                     path.c_str());
}

// ---- Success lines ----------------------------------------------------------------

// Size of a host file for the success line; -1 when it cannot be read.
long long FileSize(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<long long>(size);
}

std::string Bytes(long long size) {
    return size < 0 ? std::string("? bytes") : Thousands(size) + " bytes";
}

// The warning after an upload whose closing request the terminal did not confirm
// (the upload itself succeeded), as the library words it; empty when it confirmed it.
std::string ClosingWarning() {
    const std::string warning = tools::UploadClosingWarning();
    return warning.empty() ? warning : "kanvel: warning: " + Printable(warning) + "\n";
}

// What the file subcommands parse.
struct FileOptions {
    std::string host_file, terminal_file, output, file, program, segment, offset;
    bool replace = false, del = false, json = false;
};

void AddTransfers(CLI::App& app, Invocation& run, const std::shared_ptr<FileOptions>& o) {
    auto* download = app.add_subcommand("download", "download a host file into the terminal");
    AddTerminalArgument(download, run);
    download->add_option("host-file", o->host_file, "host file to send")->required();
    download->add_option("terminal-file", o->terminal_file, "name in the terminal (8 characters)")
        ->required()
        ->check(Check(CheckTerminalFile));
    download->add_flag("--replace", o->replace, "replace an existing terminal file");
    SetAction(download, run,
              [&run, o](Call& call) {
                  // A set sends every terminal its private copy, and warns once for all.
                  const std::string& sent = call.HostFile(o->host_file);
                  if (!call.in_set) WarnOfDataEndMark(o->host_file);
                  int code = WithProgress(run.trace, call, [&] {
                      return KanvelDownload(call.terminal.c_str(), sent.c_str(),
                                            o->terminal_file.c_str(), o->replace ? 1 : 0);
                  });
                  if (code == 0)
                      Say("downloaded " + o->host_file + " to " + call.terminal + " as " +
                          o->terminal_file + ", " + Bytes(FileSize(sent)));
                  return code;
              },
              {HostFileUse::Sends, &o->host_file, false, WarnOfDataEndMark});

    auto* upload = app.add_subcommand("upload", "upload a terminal file to the host");
    AddTerminalArgument(upload, run);
    upload->add_option("host-file", o->host_file, "host file to write")->required();
    upload->add_option("terminal-file", o->terminal_file, "name in the terminal (8 characters)")
        ->required()
        ->check(Check(CheckTerminalFile));
    upload->add_flag("--delete", o->del, "delete the terminal's file once it has arrived");
    SetAction(upload, run,
              [&run, o](Call& call) {
                  // In a set, each terminal's file has a name of its own.
                  const std::string& written = call.HostFile(o->host_file);
                  int code = WithProgress(run.trace, call, [&] {
                      return KanvelUpload(call.terminal.c_str(), written.c_str(),
                                          o->terminal_file.c_str(), o->del ? 1 : 0);
                  });
                  if (code != 0) return code;
                  // The deletion is claimed only when the terminal confirmed the request.
                  const std::string warning = ClosingWarning();
                  Say("uploaded " + o->terminal_file + " from " + call.terminal + " to " + written +
                      ", " + Bytes(FileSize(written)) +
                      (o->del && warning.empty() ? "; deleted on the terminal" : ""));
                  std::fputs(warning.c_str(), Err());
                  return code;
              },
              {HostFileUse::Writes, &o->host_file});

    auto* prog = app.add_subcommand("program", "download an application program");
    AddTerminalArgument(prog, run);
    prog->add_option("program", o->program, "host file of the program (no blank, 259 characters)")
        ->required()
        ->check(Check(CheckPathField));
    SetAction(prog, run, [&run, o](Call& call) {
        int code = WithProgress(run.trace, call, [&] {
            return KanvelDownloadProgram(call.terminal.c_str(), o->program.c_str());
        });
        if (code == 0)
            Say("downloaded program " + o->program + " to " + call.terminal + ", " +
                Bytes(FileSize(o->program)));
        return code;
    });

    auto* sysdnl = app.add_subcommand("system-download", "download an operating-system file");
    AddTerminalArgument(sysdnl, run);
    sysdnl
        ->add_option("os-file", o->file,
                     "host file of the operating system (no blank, 259 characters)")
        ->required()
        ->check(Check(CheckPathField));
    SetAction(sysdnl, run,
              [&run, o](Call& call) {
                  const std::string& sent = call.HostFile(o->file);
                  int code = WithProgress(run.trace, call, [&] {
                      return KanvelSystemDownload(call.terminal.c_str(), sent.c_str());
                  });
                  if (code == 0)
                      Say("downloaded operating-system file " + o->file + " to " + call.terminal +
                          ", " + Bytes(FileSize(sent)));
                  return code;
              },
              {HostFileUse::Sends, &o->file, true});
}

void AddFileStore(CLI::App& app, Invocation& run, const std::shared_ptr<FileOptions>& o) {
    auto* dir =
        app.add_subcommand("dir", "list the terminal's directory, and save it in a host file");
    AddTerminalArgument(dir, run);
    dir->add_option("output", o->output,
                    "host file to write the directory into (1792 bytes; no blank, 259 characters)")
        ->check(Check(CheckPathField));
    AddJsonFlag(dir, o->json);
    SetAction(
        dir, run,
        [o](Call& call) {
            const std::string& output = call.HostFile(o->output);
            // Without an output file the directory is listed only.
            const std::string target = output.empty() ? "/dev/null" : output;
            int code = KanvelQueryDirectory(call.terminal.c_str(), target.c_str());
            if (code != 0) return code;
            long long capacity = 0;
            std::vector<DirFile> files;
            if (!DecodeDirectory(call.facts.directory_answer, capacity, files)) {
                std::fprintf(Err(), "kanvel: the directory answer of %s holds no capacity\n",
                             call.terminal.c_str());
                return code;
            }
            long long used = 0;
            for (const auto& f : files) used += f.size;
            if (o->json) {
                std::vector<std::string> items;
                for (const auto& f : files)
                    items.push_back(JsonObject().Text("name", f.name).Number("size", f.size).Str());
                Say(JsonObject()
                        .Text("terminal", call.terminal)
                        .Number("capacity", capacity)
                        .Number("used", used)
                        .Number("free", capacity - used)
                        .Raw("files", JsonArray(items))
                        .Str());
            } else {
                for (const auto& f : files)
                    std::fprintf(Out(), "%-8s %12s bytes\n", Printable(f.name).c_str(),
                                 Thousands(f.size).c_str());
                std::fprintf(Out(), "%zu file%s, %s bytes; capacity %s bytes, %s bytes free\n",
                             files.size(), files.size() == 1 ? "" : "s", Thousands(used).c_str(),
                             Thousands(capacity).c_str(), Thousands(capacity - used).c_str());
                if (!output.empty())
                    Say("saved the directory of " + call.terminal + " in " + output);
            }
            return code;
        },
        {HostFileUse::Writes, &o->output, true});

    auto* query =
        app.add_subcommand("query-file", "tell whether a terminal file exists, and its size");
    AddTerminalArgument(query, run);
    query->add_option("file", o->file, "terminal file name (8 characters)")
        ->required()
        ->check(Check(CheckTerminalFile));
    AddJsonFlag(query, o->json);
    SetAction(query, run, [o](Call& call) {
        uint32_t exists = 0, size = 0;
        // The terminal compares all eight bytes of the name, blanks included.
        std::string name = Field(o->file, 8, ' ');
        int code = KanvelQueryFile(call.terminal.c_str(), name.c_str(), &exists, &size);
        if (code != 0) return code;
        if (o->json)
            Say(JsonObject()
                    .Text("terminal", call.terminal)
                    .Text("file", o->file)
                    .Bool("exists", exists == 1)
                    .Number("size", exists == 1 ? size : 0)
                    .Str());
        else if (exists == 1) std::fprintf(Out(), "exists: yes\nsize: %u bytes\n", size);
        else std::fprintf(Out(), "exists: no\n");
        return code;
    });

    auto* remove = app.add_subcommand("delete", "delete a terminal file");
    AddTerminalArgument(remove, run);
    remove->add_option("file", o->file, "terminal file name (8 characters)")
        ->required()
        ->check(Check(CheckTerminalFile));
    SetAction(remove, run, [o](Call& call) {
        int code = KanvelDelete(call.terminal.c_str(), o->file.c_str());
        if (code == 0) Say("deleted " + o->file + " on " + call.terminal);
        return code;
    });

    auto* fmt = app.add_subcommand("format", "send the format command and show the free memory");
    AddTerminalArgument(fmt, run);
    SetAction(fmt, run, [](Call& call) {
        char free_memory[4] = {0, 0, 0, 0};
        int code = KanvelFormat(call.terminal.c_str(), free_memory);
        if (code == 0) std::fprintf(Out(), "free memory: %s\n", FieldShown(free_memory, 4).c_str());
        return code;
    });

    auto* reader = app.add_subcommand("reader", "save the reader table in a host file");
    AddTerminalArgument(reader, run);
    reader->add_option("output", o->output, "host file to write")->required();
    SetAction(reader, run,
              [o](Call& call) {
                  const std::string& output = call.HostFile(o->output);
                  int code = KanvelQueryReader(call.terminal.c_str(), output.c_str());
                  if (code == 0)
                      Say("saved the reader table of " + call.terminal + " in " + output);
                  return code;
              },
              {HostFileUse::Writes, &o->output});

    auto* page = app.add_subcommand("page", "save a 256-byte memory page in a host file");
    AddTerminalArgument(page, run);
    page->add_option("segment", o->segment, "segment, 4 characters")->required();
    page->add_option("offset", o->offset, "offset, 2 characters")->required();
    page->add_option("output", o->output, "host file to write")->required();
    SetAction(page, run,
              [o](Call& call) {
                  const std::string& output = call.HostFile(o->output);
                  std::string seg = Field(o->segment, 4, '\0'), off = Field(o->offset, 2, '\0');
                  int code = KanvelDisplayPage(call.terminal.c_str(), seg.c_str(), off.c_str(),
                                               output.c_str());
                  if (code == 0)
                      Say("saved memory page " + o->segment + "/" + o->offset + " of " +
                          call.terminal + " in " + output);
                  return code;
              },
              {HostFileUse::Writes, &o->output});
}

}  // namespace

void AddFileCommands(CLI::App& app, Invocation& run) {
    auto options = std::make_shared<FileOptions>();
    AddTransfers(app, run, options);
    AddFileStore(app, run, options);
}

}  // namespace kanvel::cli
