// The program `orvalis`: the desktop window with its jobs over the real
// engine and the GPU probe. One optional argument, the path of an archive,
// opens the extract page with that archive. SIGTERM, SIGHUP, SIGINT and
// SIGQUIT cancel a running job and quit once it has cleaned up, with status
// 128 + signal.
#include "gui/window_program.h"

int main(int argc, char** argv) { return oxa::gui::runWindowProgram(argc, argv); }
