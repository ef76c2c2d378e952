// Options of the shell driver's archive rows (compress, extract, verify,
// protect, repair), and the password those rows take from an environment
// variable named on the command line; the password itself never appears on
// the command line, where every user of the machine could read it.
#pragma once

#include <memory>
#include <string>

#include "base/records.h"
#include "wrappers/password.h"

namespace oxa::bench {

inline constexpr const char* kShellOptionsUsage =
    "[--mode 0|1|2] [--pack 1|4|16] [--workers 1..8] [--protect|--no-protect] [--no-verify] "
    "[--no-parallel] [--basic] [--no-selector] [--no-gpu] [--no-format-stage] [--no-text-stage] "
    "[--no-pcm-stage] [--no-raster-stage] [--no-video-stage] [--no-tensor-stage] "
    "[--no-tensor-optimization] [--intensive] [--no-speed] [--password-env NAME]";

// Copies the value of the environment variable `name` into a Password, then
// wipes the value where the environment holds it and removes the variable,
// so that neither this process's memory nor a program it starts keeps it
// (the same wiping as the window's password buffers). The value is wiped
// also when the Password refuses it. Throws "Umgebungsvariable nicht
// gesetzt: NAME" when it is missing, and the Password's message when it is
// empty or longer than 1024 bytes.
std::shared_ptr<encryption::Password> takePasswordFromEnvironment(const std::string& name);

// Reads the options argv[first..argc) over a fresh Options record, whose
// defaults are the window's initial controls: mode 0 with the optimised
// method, full verification, "Basisschutz + Einzelbytekorrektur", 4 MiB packs,
// automatic resources and the learning selector in memory (no saved profile).
// --mode 0|1|2, --pack 1|4|16 (MiB), --no-protect (--protect restates the
// default), --no-verify, --no-parallel, --basic (the basic method),
// --no-selector, --no-gpu (clears Options::useGpu, so that the operation never
// loads the OpenCL runtime). --no-format-stage, --no-text-stage,
// --no-pcm-stage, --no-raster-stage, --no-video-stage and --no-tensor-stage
// switch one structured stage off each; --intensive sets Options::intensive
// ("Intensiv"), --no-speed clears Options::speed ("Tempo / Mindestnutzen").
// --workers N (1 to 8) sets Options::workers and keeps it
// against the resource plan. --password-env NAME sets Options::password, and
// for the compress row (compress = true) also Options::encrypt. Throws
// "Unbekannte Option: X" for anything else, an option without its value
// included, and "Ungueltiger Wert V fuer X" for a value outside its range.
Options parseShellOptions(int argc, char** argv, int first, bool compress);

}  // namespace oxa::bench
