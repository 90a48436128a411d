// The whole Arrow core in one include.
#pragma once

#include "arrow/array.h"
#include "arrow/array_data.h"
#include "arrow/bit_util.h"
#include "arrow/buffer.h"
#include "arrow/builder.h"
#include "arrow/cast.h"
#include "arrow/compare.h"
#include "arrow/error.h"
#include "arrow/field.h"
#include "arrow/key_value_metadata.h"
#include "arrow/record_batch.h"
#include "arrow/schema.h"
#include "arrow/type.h"
#include "arrow/validate.h"
