// Structured errors: records, codes and per-service factories.
#pragma once

#include "tev/errors/codes.h"
#include "tev/errors/error.h"
#include "tev/errors/instance.h"
