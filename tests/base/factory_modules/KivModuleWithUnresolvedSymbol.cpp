// A module whose entry point needs a function that no library defines: it must
// fail to load instead of failing at its first call.
extern "C" int KivTestFunctionThatNoLibraryDefines(void** object);

extern "C" __attribute__((visibility("default"))) int GetKivObject(const unsigned char*, void** object)
{
    return KivTestFunctionThatNoLibraryDefines(object);
}
