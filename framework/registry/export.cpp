// The plug-in's one export is defined in registry.cpp; this unit only gives
// the shared library a source of its own.
#include "rsformats/rsformats.h"
