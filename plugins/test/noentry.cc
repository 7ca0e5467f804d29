// testnoentry: a library that is no service plugin at all (it lacks NewTEVService).
extern "C" __attribute__((visibility("default"))) int NotAServiceEntry() { return 42; }
