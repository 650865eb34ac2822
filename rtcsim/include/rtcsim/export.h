// Marks the declarations that librtcsim.so exports; everything else in it is hidden.
#pragma once

#define RTCSIM_API __attribute__((visibility("default")))
