// wxpay_face_sdk.h - the two functions kestrel imports from WxpayFaceSDK.dll, declared from
// the bridge's own knowledge of the SDK's contract (C calling convention, the caller removes
// the arguments). The import library is made from WxpayFaceSDK.def with dlltool.
#pragma once

#include "kestrel.h"

extern "C" {

// Handles one request; returns 0 on success and then has stored the address of its response
// bytes in *response and their count in *response_length.
int KESTREL_CDECL wxpayCallFaceService(const char* request, int request_length, char** response,
                                       int* response_length);

// Frees the response buffer whose pointer wxpayCallFaceService stored at *response.
void KESTREL_CDECL wxpayReleaseResponse(char** response);

}  // extern "C"
