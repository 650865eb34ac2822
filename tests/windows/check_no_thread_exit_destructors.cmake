cmake_minimum_required(VERSION 3.25)
# Fails when ${DLL} links the C++ runtime's thread-exit destructor list (__cxa_thread_atexit),
# i.e. holds a thread_local with a destructor. MinGW runs those at thread exit under winpthreads'
# thread lock and then calls FreeLibrary, which takes the loader lock; a thread leaving at the
# same time holds the loader lock and waits for that thread lock, and neither exit ever ends.
execute_process(COMMAND ${NM} ${DLL} OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} ${DLL} failed")
endif()
if(symbols MATCHES "[0-9a-f]+ T __cxa_thread_atexit\n")
  message(FATAL_ERROR "${DLL} has a thread_local with a destructor (it links __cxa_thread_atexit)")
endif()
