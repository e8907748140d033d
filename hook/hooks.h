// The hooks of qoreusb-tlhook. Each takes the arguments after the hook name (args[1] is the
// first, args[0] unused) and their count, and returns the exit status.
#pragma once

int clientAuthorization(int count, char** args);
int clientDeauthorization(int count, char** args);
int onDeviceKick(int count, char** args);
int onChangeNickname(int count, char** args);
int genEnvMain();

// The hook name of a program path or argument: after the last "/", cut to 63 bytes, a first
// ".sh" that ends it removed. The result lives in one static buffer.
const char* hookNameFromPath(const char* text);
// Runs the hook named; unknown names print a message and give 1.
int hookDispatch(const char* name, int count, char** args);
// The whole program: picks the hook from argv[0] or argv[1] and runs it.
int hookMain(int argc, char** argv);
