// A loadable module without the factory's entry point, for the factory's tests.
extern "C" __attribute__((visibility("default"))) int KivTestModuleWithoutEntryPoint() { return 0; }
