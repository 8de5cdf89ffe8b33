// The registry command as a function, shared by the qelreg program and by
// `qel --reg ARGS`, so an installer started by qel needs no second program.
#pragma once

// argv[0] is the program's name, argv[1] the verb (add, query, delete, /?).
// Answers the exit code; writes the answers to standard output and errors.
int QelRegMain(int argc, char** argv);
