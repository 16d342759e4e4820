#include "core/sqlite.h"
