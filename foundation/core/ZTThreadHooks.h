// What the root object needs of threads. The core knows no thread or lock type of its own: the thread
// layer lends them through these hooks when the library starts, and until then the core runs as on a
// single thread (no retain lock, a pool chain per thread, threads without names in messages).
#pragma once

class ZTLock;
class ZBAutoreleasePool;

// Identity of the calling thread for messages (name, number, status text); safe before the start.
struct ZTThreadIdent {
    char const* name;
    int number;
    char const* status;
    ZTThreadIdent();
};

struct ZTThreadHooks {
    // Take and give back the lock handed to ZTObject::setRetainLock.
    void (*lock)(ZTLock* lock);
    void (*unlock)(ZTLock* lock);
    // The calling thread's pool chain; nullptr sends the core to a chain of its own for the thread.
    ZBAutoreleasePool** (*poolTop)();
    // Fills in the calling thread's identity; leaves it empty for a thread the layer does not know.
    void (*identify)(ZTThreadIdent& ident);
};

// Installs the thread layer's hooks (nullptr: none). They stay valid for as long as the library runs.
void ZTSetThreadHooks(ZTThreadHooks const* hooks);
