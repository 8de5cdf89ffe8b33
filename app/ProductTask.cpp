/*
 * Names task types for events; undefined numbers also read as "product".
 */
#include "app/ProductTask.h"

const char* TaskKindName(int type) {
  switch (type) {
    case kTaskDotNet: return "donet";
    case kTaskDependent: return "depend";
    default: return "product";
  }
}
