// The shell driver's option parsing and its password from the environment.
#include "bench/shell_options.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace oxa::bench {

std::shared_ptr<encryption::Password> takePasswordFromEnvironment(const std::string& name) {
    char* value = std::getenv(name.c_str());
    if (value == nullptr) throw std::runtime_error("environment variable " + name + " is not set");
    // The value lives in the process's environment block (which also backs
    // /proc/self/environ): it is zeroed there, and the variable is removed so
    // that the tools some rows start do not inherit it.
    struct WipeVariable {
        const std::string& name;
        char* value;
        ~WipeVariable() {
            encryption::wipe(value, std::strlen(value));
            ::unsetenv(name.c_str());
        }
    } wipeVariable{name, value};
    return std::make_shared<encryption::Password>(reinterpret_cast<const std::uint8_t*>(value),
                                                  std::strlen(value));
}

Options parseShellOptions(int argc, char** argv, int first, bool compress) {
    Options options;
    options.mode = 1;
    options.protect = false;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--no-verify") {
            options.verify = false;
        } else if (arg == "--protect") {
            options.protect = true;
        } else if (arg == "--basic") {
            options.enhanced = false;
        } else if (arg == "--no-selector") {
            options.learningSelector = false;
        } else if (arg == "--no-parallel") {
            options.parallel = false;
        } else if (arg == "--no-gpu") {
            options.useGpu = false;
        } else if (arg == "--mode" && hasValue) {
            options.mode = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--pack" && hasValue) {
            options.packSize = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10)) << 20;
        } else if (arg == "--workers" && hasValue) {
            options.workers = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--password-env" && hasValue) {
            options.password = takePasswordFromEnvironment(argv[++i]);
            options.encrypt = compress;
        } else {
            throw std::runtime_error("unknown option " + arg);
        }
    }
    return options;
}

}  // namespace oxa::bench
