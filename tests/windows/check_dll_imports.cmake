cmake_minimum_required(VERSION 3.25)
# Fails unless every DLL that ${DLL} imports from is one Windows itself ships, or the RTC SDK
# (its stand-in, rtcsim.dll), which is installed beside it. Media Foundation (mfplat.dll,
# mfreadwrite.dll and the other mf*.dll) is not among them: Windows editions without the Media
# Feature Pack lack it, and the library loads it on first use.
set(allowed_dlls rtcsim.dll
  advapi32.dll avrt.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll
  ole32.dll psapi.dll rpcrt4.dll secur32.dll shell32.dll user32.dll userenv.dll winmm.dll
  ws2_32.dll)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "no imports found in ${DLL}")
endif()
foreach(entry ${imports})
  string(REGEX REPLACE "DLL Name: " "" name "${entry}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" name)
  if(name MATCHES "^mf.*\\.dll$")
    message(FATAL_ERROR "${DLL} imports ${name}: Media Foundation must be loaded on first use")
  endif()
  if(NOT name IN_LIST allowed_dlls)
    message(FATAL_ERROR "${DLL} imports ${name}, which is no Windows system DLL")
  endif()
  message(STATUS "imports ${name}")
endforeach()
