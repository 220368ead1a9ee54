// The kernel's time zone (settimeofday with a zone and no time). It is
// machine-wide, so only the appliance build sets it. Elsewhere the stand-in
// records the request in "/run/platform/kernel_tz" as "<minutes west>\n"
// (replacing the previous one), where a test can read it; when
// "/run/platform/kernel_tz.fail" exists the request fails (EPERM).
#ifndef KORR_PLATFORM_KERNEL_TZ_H
#define KORR_PLATFORM_KERNEL_TZ_H

namespace korr::platform {

inline constexpr char kKernelTzRecord[] = "/run/platform/kernel_tz";

// Sets the kernel's zone to minutes_west of UTC, no daylight-saving type.
// False with errno set on failure.
bool SetKernelTimeZone(int minutes_west);

}  // namespace korr::platform

#endif  // KORR_PLATFORM_KERNEL_TZ_H
