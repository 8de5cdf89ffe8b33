/*
 * Passes the process's arguments to QelRegMain and exits with its code.
 */
#include "tools/qelreg/QelRegMain.h"

int main(int argc, char** argv) { return QelRegMain(argc, argv); }
