#include "draventa/pkg/utils/nullable/nullable.h"
