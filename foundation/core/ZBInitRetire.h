// Start and stop routines of the library's parts, run by the library start (OSProcess::initLibrary) and
// stop. A part registers with a static object, so the core needs no knowledge of the layer that starts it.
#pragma once

struct ZBInitRetire {
    typedef void (*Routine)();
    ZBInitRetire(Routine init, Routine retire);
    ZBInitRetire* next;
    Routine init;
    Routine retire;
    static ZBInitRetire* head;
    static void initAll();
    static void retireAll();
};
