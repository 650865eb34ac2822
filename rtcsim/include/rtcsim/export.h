// Marks the declarations that the rtcsim library exports; everything else in it is hidden.
#pragma once

#if defined(_WIN32)
// RTCSIM_BUILDING_LIBRARY is defined only while rtcsim.dll itself is compiled.
#if defined(RTCSIM_BUILDING_LIBRARY)
#define RTCSIM_API __declspec(dllexport)
#else
#define RTCSIM_API __declspec(dllimport)
#endif
#else
#define RTCSIM_API __attribute__((visibility("default")))
#endif
