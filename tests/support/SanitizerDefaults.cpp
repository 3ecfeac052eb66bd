// SPDX-License-Identifier: MIT
// Run-time settings of the sanitizers, built into every test program so that
// ctest, a test run by hand and the host programs the tests start all behave
// alike. The environment's *SAN_OPTIONS still add to them. In a build
// without sanitizers nothing calls these.
#define TAMSU_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used))

TAMSU_SANITIZER_HOOK const char* __asan_default_options()
{
    return "detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1";
}

TAMSU_SANITIZER_HOOK const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

TAMSU_SANITIZER_HOOK const char* __tsan_default_options()
{
    return "halt_on_error=1:second_deadlock_stack=1";
}

// cpp-httplib, the HTTP library of the test servers, is a shared library
// built without TSan: its own synchronisation is invisible, so the copies and
// compares it makes through intercepted calls look racy. Only that library
// is named; nothing of the library under test is suppressed. The two
// functions of support/close_descriptors_host.cpp close the library's
// descriptors and reuse their numbers, as the daemons that program stands
// for do: TSan reports each as a race on the descriptor, which is the very
// misuse the library must survive.
TAMSU_SANITIZER_HOOK const char* __tsan_default_suppressions()
{
    return "called_from_lib:libcpp-httplib.so\n"
           "race:CloseFromThreeUp\n"
           "race:OpenOwnObjects\n";
}
