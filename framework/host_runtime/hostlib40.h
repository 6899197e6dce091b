// The host runtime interface; the declarations hosts compile against live
// under include/.
#include "rsformats/hostlib40.h"
