#include "storage_path.h"
