#include "draventa/pkg/tasks/context/context.h"
