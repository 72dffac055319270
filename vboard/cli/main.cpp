// vboard: boots the unmodified firmware image on the virtual board and shows what a
// person would look at: the LCD, the LED's blink code, the EEPROM kept in a file.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "vboard/cli/commands.hpp"
#include "vboard/core/image.hpp"
#include "vboard/session/eeprom-file.hpp"
#include "vboard/session/scenario.hpp"

// NOLINTNEXTLINE(bugprone-exception-escape): only building the options can throw, a program fault
int main(int argc, char** argv) {
    CLI::App app{"vboard: the LPC1343 board's firmware on a virtual board"};
    app.footer("Each command's --help ends with its exit statuses.");
    app.require_subcommand(1);
    const std::vector<vboard::Command> commands = {vboard::add_run(app), vboard::add_bench(app),
                                                   vboard::add_serve(app), vboard::add_sweep(app)};
    // The library would answer a mistyped command as a missing one: name it instead.
    std::string names;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        names += (i == 0                     ? ""
                  : i + 1 == commands.size() ? " or "
                                             : ", ") +
                 commands[i].app->get_name();
    }
    if (argc < 2) {
        std::fprintf(stderr, "vboard: name a command: %s (vboard --help says more)\n",
                     names.c_str());
        return vboard::kExitInput;
    }
    const std::string first = argv[1];
    const bool known = std::any_of(commands.begin(), commands.end(), [&](const vboard::Command& c) {
        return c.app->get_name() == first;
    });
    if (!known && first.rfind('-', 0) != 0) {
        std::fprintf(stderr, "vboard: no command '%s'; the commands are %s\n", first.c_str(),
                     names.c_str());
        return vboard::kExitInput;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // --help, to an output that may fail too
            app.exit(e);
            // A help longer than the buffer has been written in part already, and that
            // write's failure is only in the error flag.
            const bool failed = std::ferror(stdout) != 0;
            if (std::fclose(stdout) != 0 || failed) {
                std::perror("vboard: cannot write standard output");
                return vboard::kExitInput;
            }
            return 0;
        }
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return vboard::kExitInput;
    }
    int status = vboard::kExitInternal;
    try {
        for (const auto& c : commands) {
            if (c.app->parsed()) status = c.body();
        }
        vboard::check_stdout();
    } catch (const vboard::InputError& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return vboard::kExitInput;
    } catch (const emu::ImageError& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return vboard::kExitInput;
    } catch (const emu::EepromFileError& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return vboard::kExitInput;
    } catch (const emu::ScenarioError& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return vboard::kExitInput;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard: internal error: %s\n", e.what());
        return vboard::kExitInternal;
    }
    if (std::fclose(stdout) != 0) {
        std::perror("vboard: cannot write standard output");
        return vboard::kExitInput;
    }
    return status;
}
