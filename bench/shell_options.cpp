// The shell driver's option parsing and its password from the environment.
#include "bench/shell_options.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

namespace oxa::bench {

// getenv returns a pointer into the environment block itself, which is why the wipe below reaches
// the variable's storage.
std::shared_ptr<encryption::Password> takePasswordFromEnvironment(const std::string& name) {
    char* value = std::getenv(name.c_str());
    if (value == nullptr) throw std::runtime_error("Umgebungsvariable nicht gesetzt: " + name);
    // The value lives in the process's environment block (which also backs
    // /proc/self/environ): it is zeroed there, and the variable is removed so
    // that the tools some rows start do not inherit it.
    struct WipeVariable {
        // This holds a reference to the caller's string, which outlives the guard because the
        // guard is local to this function.
        const std::string& name;
        char* value;
        // The destructor runs after the returned Password has been built, or during unwinding when
        // its constructor throws, so the value is wiped in both cases.
        ~WipeVariable() {
            // strlen is taken before the wipe, so it measures the whole value.
            encryption::wipe(value, std::strlen(value));
            ::unsetenv(name.c_str());
        }
    } wipeVariable{name, value};
    // The copy is made from the value while it is still intact; only afterwards does the guard
    // wipe it.
    return std::make_shared<encryption::Password>(reinterpret_cast<const std::uint8_t*>(value),
                                                  std::strlen(value));
}

namespace {

// The decimal value of text when it is one of allowed, else throws.
std::uint32_t valueOf(const std::string& option, const char* text,
                      std::initializer_list<std::uint32_t> allowed) {
    // At most 9 digits keeps the number below 1000000000, so stoul cannot overflow and the cast to
    // 32 bits loses nothing. The check also rejects signs, spaces and empty text. Leading zeros
    // pass, so "04" is read as 4.
    const std::string value = text;
    const bool digits =
        !value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        const auto number = static_cast<std::uint32_t>(std::stoul(value));
        for (const std::uint32_t a : allowed)
            if (number == a) return number;
    }
    // Valid digits that are not in the allowed list throw the same message as non-numeric text.
    throw std::runtime_error("Ungueltiger Wert " + value + " fuer " + option);
}

}  // namespace

// Arguments are applied left to right, so a later option overrides an earlier one, as with
// "--protect --no-protect".
Options parseShellOptions(int argc, char** argv, int first, bool compress) {
    Options options;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        // When an option that needs a value is the last argument, no branch matches and it ends as
        // "Unbekannte Option".
        const bool hasValue = i + 1 < argc;
        if (arg == "--no-verify") {
            options.verify = false;
        } else if (arg == "--protect") {
            options.protect = true;
        } else if (arg == "--no-protect") {
            options.protect = false;
        } else if (arg == "--basic") {
            options.enhanced = false;
        } else if (arg == "--no-selector") {
            options.learningSelector = false;
        } else if (arg == "--no-parallel") {
            options.parallel = false;
        } else if (arg == "--no-gpu") {
            options.useGpu = false;
        } else if (arg == "--no-format-stage") {
            options.formatStage = false;
        } else if (arg == "--no-text-stage") {
            options.textStage = false;
        } else if (arg == "--no-pcm-stage") {
            options.pcmStage = false;
        } else if (arg == "--no-raster-stage") {
            options.rasterStage = false;
        } else if (arg == "--no-video-stage") {
            options.videoStage = false;
        } else if (arg == "--no-tensor-stage") {
            options.tensorStage = false;
        } else if (arg == "--no-tensor-optimization") {
            options.extendedTensorMethods = false;
            options.targetedTensorSearch = false;
        } else if (arg == "--intensive") {
            options.intensive = true;
        } else if (arg == "--no-speed") {
            options.speed = false;
        } else if (arg == "--mode" && hasValue) {
            options.mode = valueOf(arg, argv[++i], {0, 1, 2});
        } else if (arg == "--pack" && hasValue) {
            // The MiB value is shifted into bytes: 16 gives 16777216.
            options.packSize = valueOf(arg, argv[++i], {1, 4, 16}) << 20;
        } else if (arg == "--workers" && hasValue) {
            options.workers = valueOf(arg, argv[++i], {1, 2, 3, 4, 5, 6, 7, 8});
            // keepWorkers marks the worker count as chosen on the command line.
            options.keepWorkers = true;
        } else if (arg == "--password-env" && hasValue) {
            options.password = takePasswordFromEnvironment(argv[++i]);
            // For the rows other than compress, only the password is set and encrypt keeps its
            // default.
            options.encrypt = compress;
        } else {
            throw std::runtime_error("Unbekannte Option: " + arg);
        }
    }
    return options;
}

}  // namespace oxa::bench
