/* The number of logical processors, detected once per process. */
#ifndef KO_RTC_SYSTEM_INFO_H
#define KO_RTC_SYSTEM_INFO_H

namespace ko_rtc {

class SystemInfo
{
public:
    /* Safe from any thread; the first call detects and logs the count. */
    static int GetMaxCpuCores();
    /* How many times the count has been detected (1 after any call). */
    static int DetectionCount();
};

}  // namespace ko_rtc

#endif
