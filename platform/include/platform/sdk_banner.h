/*
 * The platform SDK's banner: the notice that the appliance's command-line
 * tools print above their usage text. The appliance's shared SDK libraries
 * supply the real function; its text is the platform's own.
 */
#ifndef KORR_PLATFORM_SDK_BANNER_H
#define KORR_PLATFORM_SDK_BANNER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the banner to standard output. */
void KLIBCBannerPrint(void);

#ifdef __cplusplus
}
#endif

#endif /* KORR_PLATFORM_SDK_BANNER_H */
