#include <pjmedia/ratecontrol/ko_rtc_system_info.h>

#include <pjmedia/ratecontrol/ko_rtc_logging.h>

#include "ko_rtc_platform.h"

#include <atomic>

namespace ko_rtc {

namespace {

std::atomic<int> g_detections{0};

int detect_cores()
{
    g_detections.fetch_add(1);
    int cores = ko_rtc_logical_processors();
    KO_RTC_LOG(LS_INFO) << "Available number of cores: " << cores;
    return cores;
}

}  // namespace

int SystemInfo::GetMaxCpuCores()
{
    /* A function-local static is initialised once even when threads race. */
    static const int cores = detect_cores();
    return cores;
}

int SystemInfo::DetectionCount()
{
    return g_detections.load();
}

}  // namespace ko_rtc
