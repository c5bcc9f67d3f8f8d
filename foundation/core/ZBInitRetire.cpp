/*
 * Links registration objects into a list through their constructors and runs their start or stop
 * routines, newest registration first both times.
 */
#include "ZBInitRetire.h"

ZBInitRetire* ZBInitRetire::head = nullptr;

ZBInitRetire::ZBInitRetire(Routine i, Routine r) : next(head), init(i), retire(r) {
    head = this;
}

void ZBInitRetire::initAll() {
    for (ZBInitRetire* r = head; r; r = r->next)
        if (r->init) r->init();
}

void ZBInitRetire::retireAll() {
    for (ZBInitRetire* r = head; r; r = r->next)
        if (r->retire) r->retire();
}
