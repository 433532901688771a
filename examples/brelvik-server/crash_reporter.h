// The crash reporter: `main` holds one for the whole process (after the
// "--version" answer) and `VxServer::run` one while it runs. It reports
// nothing in this build; its scopes mark where a reporter is installed and
// removed.
#pragma once

class CrashReporter {
public:
    CrashReporter()  = default;
    ~CrashReporter() = default;

    CrashReporter(const CrashReporter&)            = delete;
    CrashReporter& operator=(const CrashReporter&) = delete;
};
