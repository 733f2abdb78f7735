// Every plug-in's host-free entry, by name, for hosts that call the entries directly rather
// than through a plug-in's mexFunction (the Python module). Each is defined in its
// plug-in's entry source and gathered in the library corti_entries.
#pragma once

#include "frame/entry.h"

namespace corti::entry {
void adaptstage(frame::Host& host);
void chirpcascade(frame::Host& host);
void deadtime(frame::Host& host);
void gammatonedesign(frame::Host& host);
void haircell(frame::Host& host);
void haircellparam(frame::Host& host);
void logadapt(frame::Host& host);
void phasorfilter(frame::Host& host);
void softclip(frame::Host& host);
}  // namespace corti::entry

namespace corti::frame {

struct NamedEntry {
  const char* name;
  Entry entry;
};

// In the order of their names.
inline constexpr NamedEntry kEntries[] = {
    {"adaptstage", entry::adaptstage}, {"chirpcascade", entry::chirpcascade},
    {"deadtime", entry::deadtime},     {"gammatonedesign", entry::gammatonedesign},
    {"haircell", entry::haircell},     {"haircellparam", entry::haircellparam},
    {"logadapt", entry::logadapt},     {"phasorfilter", entry::phasorfilter},
    {"softclip", entry::softclip},
};

}  // namespace corti::frame
