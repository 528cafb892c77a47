// Identifiers of the Windows program's resources: the dialog w_schemalift and its fifteen
// controls (in creation order), shared by the resource script and the front end.
#pragma once

#define IDD_W_SCHEMALIFT 100

#define IDC_LB_2 1001
#define IDC_ST_5 1002
#define IDC_ST_4 1003
#define IDC_ST_8 1004
#define IDC_ST_7 1005
#define IDC_CBX_PROC 1006
#define IDC_LB_1 1007
#define IDC_CB_PUT 1008
#define IDC_CB_GET 1009
#define IDC_ST_3 1010
#define IDC_ST_2 1011
#define IDC_ST_1 1012
#define IDC_CB_2 1013
#define IDC_CB_1 1014
#define IDC_GB_1 1015
