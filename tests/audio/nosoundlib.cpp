// Built as a stand-in named like libSDL2 or libpulse, holding none of their
// functions: loaded in their place, it makes the engine run as on a machine
// where they are missing.
extern "C" int audioTestNoSoundLibrary()
{
    return 0;
}
