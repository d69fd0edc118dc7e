// What the members floor hands the module's composition: the definitions of
// the two module functions and the four classes, each made in the file of
// its class or concern.
//
// Holds: their declarations. May touch: runtime/classes.h (the definition
// types).
#pragma once

#include "runtime/classes.h"

namespace kelvo {

extern const FuncDef to_driver_shadow_def;
extern const FuncDef read_xml_to_dict_def;
extern const ClassDef driver_class;
extern const ClassDef raster_driver_class;
extern const ClassDef vector_driver_class;
extern const ClassDef drive_statistics_class;

}  // namespace kelvo
