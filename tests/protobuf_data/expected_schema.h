/*
 * Lists, as plain C string tables, the messages and fields that the two schema files are expected
 * to declare, one table for each file. Each entry pairs a message name with a single string
 * holding all of its fields, so a check can walk a table in order and compare it with the declared
 * messages one by one. Nothing here parses the strings or reads the schema files; the tables are
 * only data. As const arrays at namespace scope they have internal linkage, so each source file
 * that includes this header gets its own copy.
 */
#pragma once

// The two schema files as they must be declared: messages in declaration order, and for each
// message its fields in declaration order as "number name [repeated] type".
// Written out apart from the .proto files, so a slip in either shows up as a difference.

struct ExpectedMessage
{
    // The message name exactly as it must be declared, case and underscores included, since the
    // entries are matched by this text.
    const char* name;
    // Fields are separated by ", " and follow the numbers as declared, gaps kept:
    // CenterControl_Config goes from 3 straight to 6, Forward_Control from 15 to 17, and
    // Request_sn2 starts at 2. Only the word "repeated" marks a repeated field; a name does not,
    // so com_array in CenterControl_Config is a single string. A type that is not a scalar names a
    // message, and in both tables that message is listed earlier in the same array, as Client_User
    // is before Users_Of_Manager2.
    const char* fields;
};

// Order matters here, because the check compares position by position: LoginSystem must come
// first, followed by LoginSystem2. A message moved in a schema file without the same move here
// shows up as a difference, even if every field still matches.
const ExpectedMessage kCenterControlMessages[] = {
    {"LoginSystem",
     "1 bind_mobile string, 2 password_des bytes, 3 status uint32, "
     "4 Software_ID string"},
    {"LoginSystem2",
     "1 status uint64, 2 center_control_id_array repeated string, "
     "3 last_update_time uint64, 4 session_id uint64, 5 user_id string, "
     "6 user_name string, 7 bind_mobile string, 8 manager_name string, "
     "9 organization string, 10 weixin_id string, 11 user_type uint64, "
     "12 share_name_array repeated string"},
    {"Client_User",
     "1 user_name string, 2 bind_mobile string, 3 password_des bytes, "
     "4 manager_name string, 5 organization string, 6 weixin_id string, "
     "7 status uint64, 8 user_id string, 9 user_type uint64, "
     "10 share_name_array repeated string"},
    {"Users_Of_Manager", "1 manager_name string, 2 manager_pwd bytes"},
    {"Users_Of_Manager2", "1 manager_name string, 2 user_array repeated Client_User"},
    {"Check_Exist", "1 moblie_number string, 2 user_name string, 3 user_id string"},
    {"Check_Exist2",
     "1 moblie_number string, 2 user_name string, 3 user_id string, "
     "4 exist_status uint32"},
    {"RegisterUser",
     "1 user_name string, 2 bind_mobile string, 3 password_des bytes, "
     "4 manager_name string, 5 organization string, 6 weixin_id string, "
     "7 user_type uint64, 8 share_name_array repeated string"},
    {"RegisterUser2", "1 object_id string, 2 bind_mobile string, 3 status uint64"},
    {"UpdateRegisterUser",
     "1 object_id string, 2 user_name string, 3 bind_mobile string, "
     "4 password_des bytes, 5 manager_name string, 6 organization string, "
     "7 weixin_id string, 8 user_type uint64, 9 share_name_array repeated string"},
    {"UpdateRegisterUser2", "1 object_id string, 2 bind_mobile string, 3 status uint64"},
    {"System_Log",
     "1 Log_ID string, 2 operator_name string, 3 user_name string, "
     "4 tip_message string, 5 message_code int32, 6 operator_time uint64"},
    {"Obtain_Log_List", "1 write_time1 uint64, 2 write_time2 uint64"},
    {"Obtain_Log_List2", "1 log_Array repeated System_Log"},
    {"Clear_Log_List", "1 write_time1 uint64, 2 write_time2 uint64"},
    {"Clear_Log_List2", "1 log_delete_number int32"},
    {"TCP_Command", "1 ipv4 string, 2 port uint32, 3 is_hex bool, 4 tcp_cmd string"},
    {"TCP_Command_Array", "1 tcp_cmds repeated TCP_Command"},
    {"COM_Command", "1 com string, 2 baud_rate uint32, 3 is_hex bool, 4 com_cmd string"},
    {"COM_Command_Array", "1 com_cmds repeated COM_Command"},
    {"CenterControl_Config",
     "1 Software_ID string, 2 switch_num uint32, 3 switch_ipv4 string, "
     "6 multimedia_folder string, 7 multicast_ip string, 8 multicast_port uint32, "
     "9 multicast_terminal_ips string, 10 serial_port string, "
     "11 function_number uint32, 12 com_array string, 13 netmodel_ip_array string, "
     "14 switch_485 uint32, 15 cc_ipv4 string, 16 user_id string, "
     "17 db_backup_time uint64, 18 all_switch_open string, "
     "19 all_switch_close string"},
    {"CenterControl_Config1", "1 Software_ID string, 2 cc_config CenterControl_Config"},
    {"CenterControl_Config2", "1 software_id string"},
    {"Terminal_Config",
     "1 SN uint32, 2 Terminal_Name string, 3 Mac string, 4 IPV4_Adress string, "
     "5 Terminal_Status uint32, 6 LastUpdateTime uint64, "
     "7 proto_multimedia_control bytes, 8 Update_Id_Array uint32, 9 ipv4 uint32, "
     "10 picture_array bytes, 11 video_array bytes, 12 music_array bytes, "
     "13 ppt_array bytes, 14 rar_array bytes, 15 config_base bytes, "
     "16 config_serial bytes, 17 config_mouse bytes, 18 config_keyboad bytes, "
     "19 serial_port_array string"},
    {"Terminal_Config1", "1 Software_ID string, 2 terminal_array repeated Terminal_Config"},
    {"Terminal_Config2", "1 software_id string"},
    {"Switch_Config",
     "1 SN uint32, 2 Switch_Name string, 3 Switch_Type uint32, 4 Open_CMD string, "
     "5 Close_CMD string, 6 IP_Com_Adress string, 7 port_baudrate uint32, "
     "8 Area_Name string, 9 Remark string, 10 Function_Number uint32, "
     "11 Is_Open bool"},
    {"Switch_Config1", "1 Software_ID string, 2 switch_array repeated Switch_Config"},
    {"Switch_Config2", "1 software_id string"},
    {"Point_Timer_Data",
     "1 id uint32, 2 sn uint32, 3 timer_sn uint32, 4 timer_interval uint32, "
     "5 ip_cmd_array string"},
    {"Timer_Control_Data",
     "1 sn uint32, 2 timer_name string, 3 point_number uint32, "
     "4 exec_start_time uint32, 5 is_exec_start_time bool, 6 is_start_im bool, "
     "7 lastUpdateTime uint64, 8 validate_date uint32, "
     "9 point_array repeated Point_Timer_Data"},
    {"Timer_Control1", "1 software_id string, 2 timer_array repeated Timer_Control_Data"},
    {"Timer_Control2", "1 software_id string"},
    {"Image_File",
     "1 sn uint32, 2 image_name string, 3 image_md5 bytes, 4 image_type int32, "
     "5 image_bytes bytes, 6 lastUpdateTime uint64"},
    {"Bak_Image1", "1 Software_Id string, 2 image_array repeated Image_File"},
    {"Bak_Image2", "1 Software_Id string"},
    {"Page_Button_Build",
     "1 Software_ID string, 2 screenX uint32, 3 screenY uint32, 4 user_mobile string, "
     "5 password_des bytes"},
    {"Page_Button_Build2", "1 Software_ID string"},
    {"Page_Config",
     "1 pageId uint32, 2 pageName string, 3 imageName string, 4 image_md5 bytes, "
     "5 function_number uint64, 6 updateTime uint64"},
    {"Page_List",
     "1 Software_ID string, 2 page_array repeated Page_Config, 3 bind_mobile string, "
     "4 password_des bytes"},
    {"Page_List2", "1 software_id string, 2 bind_mobile string, 3 password_des bytes"},
    {"Button_Config",
     "1 buttonId uint32, 2 byteType uint32, 3 buttonName string, 4 colorB uint32, "
     "5 colorG uint32, 6 colorR uint32, 7 alphaV uint32, 8 fontSize uint32, "
     "9 image01_name string, 10 image02_name string, 11 positionX int32, "
     "12 positionY int32, 13 sizeH uint32, 14 sizeW uint32, 15 pageId uint32, "
     "16 pageName string, 17 navigationPageId uint32, 18 navigationPageName string, "
     "19 tcp_ip string, 20 tcp_port uint32, 21 tcp_cmd string, 22 udp_ip string, "
     "23 udp_port uint32, 24 udp_cmd string, 25 multicast_ip string, "
     "26 multicast_port uint32, 27 multicast_cmd string, 28 broadcastIP string, "
     "29 macArray string, 30 bluetooth_address string, 31 bluetooth_cmd string, "
     "32 serial_address string, 33 serial_baudrate uint32, 34 serial_cmd string, "
     "35 updateTime uint64, 36 image01_md5 bytes, 37 image02_md5 bytes"},
    {"Button_List",
     "1 Software_ID string, 2 button_array repeated Button_Config, "
     "3 bind_mobile string, 4 password_des bytes"},
    {"Button_List2", "1 software_id string, 2 bind_mobile string, 3 password_des bytes"},
    {"status_Terminal1", "1 To_Software_ID string, 2 User_Mobile string, 3 From_Session_ID uint64"},
    {"status_Terminal",
     "1 terminal_id uint32, 2 status_name string, 3 terminal_name string, "
     "4 is_active bool, 5 is_online bool"},
    {"status_Terminal2", "1 To_Session_ID uint64, 2 status_array repeated status_Terminal"},
    {"status_Switch1", "1 To_Software_ID string, 2 User_Mobile string, 3 From_Session_ID uint64"},
    {"status_Switch",
     "1 switch_remark string, 2 is_open bool, 3 switch_name string, "
     "4 terminal_name string"},
    {"status_Switch2", "1 To_Session_ID uint64, 2 status_array repeated status_Switch"},
    {"cmd_internet",
     "1 To_Software_ID string, 2 User_ID string, 3 Ipv4 string, 4 Hex_cmd string, "
     "5 From_Session_ID uint64"},
    {"cmd_internet2", "1 Software_ID string"},
};

// This is the second table, read the same way as the first. Message types refer only to messages
// in this table, such as Forward_Control, Keyboad_Control, Mouse_Control and Base_Config inside
// Config_Upload, so each table can be checked against its own file without the other.
const ExpectedMessage kMediashowMessages[] = {
    {"Multimedia_Control",
     "1 ButtonID uint32, 2 Type int32, 3 MediaArg string, 4 MediaExePath string, "
     "5 MediaName string, 6 Media_CMD_HEX string, 7 Media_CMD_ASCII string"},
    {"Forward_Control",
     "1 SN uint32, 2 Forward_name string, 3 Function_Number uint32, "
     "4 Serial_Port string, 5 Boud_Rate uint32, 6 Tcp_Adress string, "
     "7 Tcp_Port uint32, 8 Udp_Adress string, 9 Udp_Port uint32, "
     "10 Forward_CMD string, 11 Forward_CMD2 string, 12 Forward_CMD3 string, "
     "13 Forward_CMD4 string, 14 Forward_CMD5 string, 15 Forward_CMD6 string, "
     "17 Recieve_Hex_Cmd string, 18 Recieve_Ascii_Cmd string"},
    {"Mouse_Control",
     "1 SN uint32, 2 Mouse_Event uint32, 3 Position_X uint32, 4 Position_Y uint32, "
     "5 Remarks string"},
    {"Keyboad_Control",
     "1 SN uint32, 2 Key_1 uint32, 3 Key_2 uint32, 4 Key_3 uint32, 5 Remarks string"},
    {"Base_Config",
     "1 IPV4 uint32, 2 video_player_path string, 3 powerpoint_path string, "
     "4 win_rar_path string, 5 execute_file_path_01 string, "
     "6 execute_file_path_02 string, 7 execute_file_path_03 string, "
     "8 Argument_file_path_01 string, 9 Argument_file_path_02 string, "
     "10 Argument_file_path_03 string, 11 video string, 12 PPT string, "
     "13 picture string, 14 rar string, 15 center_control_Ipv4 string, "
     "16 is_tcp_cmd bool, 17 is_serial_cmd bool, 18 serial_port_recieve string, "
     "19 html5_url string"},
    {"FileName_Md5", "1 file_name string, 2 file_md5 bytes"},
    {"Request_sn",
     "1 device_id string, 2 cmd_array repeated Multimedia_Control, "
     "3 serial_port_array string, 4 screen_w uint32, 5 screen_h uint32, "
     "6 ip_address string, 7 version uint32"},
    {"Request_sn2",
     "2 is_multimedia_ff bool, 3 is_internet bool, 4 is_multicast bool, "
     "5 multicast_ip string, 6 multicast_port uint32, 7 main_mac string, "
     "8 terminal_name string"},
    {"Config_Upload",
     "1 forward_cmd_array repeated Forward_Control, "
     "2 keyboad_cmd_array repeated Keyboad_Control, "
     "3 mouse_cmd_array repeated Mouse_Control, 4 tm_config Base_Config"},
    {"Config_Upload2", "1 ipv4 uint32"},
    {"Base_Config2", "1 ipv4 uint32"},
    {"Forward_Control_Update", "1 ipv4 uint32"},
    {"Forward_Control_Update2", "1 forward_cmd_array repeated Forward_Control, 2 ipv4 uint32"},
    {"Keyboad_Control_Update", "1 ipv4 uint32"},
    {"Keyboad_Control_Update2", "1 keyboad_cmd_array repeated Keyboad_Control, 2 ipv4 uint32"},
    {"Mouse_Control_Update", "1 ipv4 uint32"},
    {"Mouse_Control_Update2", "1 mouse_cmd_array repeated Mouse_Control, 2 ipv4 uint32"},
    {"PPT_Update", "1 ipv4 uint32"},
    {"PPT_Update2", "1 ppt_name_arry repeated FileName_Md5"},
    {"Video_Update", "1 ipv4 uint32"},
    {"Video_Update2", "1 video_name_arry repeated FileName_Md5"},
    {"Picture_Update", "1 ipv4 uint32"},
    {"Picture_Update2", "1 picture_name_arry repeated FileName_Md5"},
    {"RAR_Update", "1 ipv4 uint32"},
    {"RAR_Update2", "1 rar_name_arry repeated FileName_Md5"},
    {"PPT_File_Download", "1 ipv4 uint32, 2 file_md5 bytes, 3 file_name string"},
    {"PPT_File_Download2", "1 file_name string, 2 file_md5 bytes, 3 file_bytes bytes"},
    {"Video_File_Download", "1 ipv4 uint32, 2 file_md5 bytes, 3 file_name string"},
    {"Video_File_Download2", "1 file_name string, 2 file_md5 bytes, 3 file_bytes bytes"},
    {"Picture_File_Download", "1 ipv4 uint32, 2 file_md5 bytes, 3 file_name string"},
    {"Picture_File_Download2", "1 file_name string, 2 file_md5 bytes, 3 file_bytes bytes"},
    {"RAR_File_Download", "1 ipv4 uint32, 2 file_md5 bytes, 3 file_name string"},
    {"RAR_File_Download2", "1 file_name string, 2 file_md5 bytes, 3 file_bytes bytes"},
    {"Status_Terminal", "1 ipv4 uint32, 2 status_name string, 3 status_time uint64"},
    {"Terminal_Init",
     "1 ipv4 uint32, 2 terminal_name string, 3 is_activate bool, 4 screen_w uint32, "
     "5 screen_h uint32, 6 serial_port_array string, "
     "7 proto_multimedia_control bytes, 8 version uint32"},
    {"Terminal_Init1", "1 software_id string"},
    {"Terminal_Init2", "1 Init_data_array repeated Terminal_Init"},
    {"Check_File",
     "1 file_md5 string, 2 file_type int32, 3 file_name string, "
     "4 discribute_teminal_array string, 5 is_discribute bool, "
     "6 discribute_time uint64, 7 thumbnail bytes, 8 software_id string"},
    {"Check_File2", "1 sn uint32, 2 download_count uint32, 3 is_exist bool"},
    {"File_Upload",
     "1 file_name string, 2 file_md5 bytes, 3 file_bytes bytes, 4 software_id string, "
     "5 file_type uint32"},
    {"File_Upload2", "1 sn uint32"},
    {"Multimedia",
     "1 sn uint32, 2 media_name string, 3 media_type uint32, 4 media_md5 bytes, "
     "5 is_forbidden bool, 6 is_discribute bool, 7 discribute_time uint64, "
     "8 discribute_terminals string, 9 thumbnail bytes, 10 last_update_time uint64, "
     "11 download_count uint32"},
    {"File_List",
     "1 media_count uint32, 2 page_sn uint32, 3 share_name string, "
     "4 media_type int32, 5 from_time uint64, 6 to_time uint64, 7 select_type uint32, "
     "8 software_id string"},
    {"File_List2", "1 file_array repeated Multimedia, 2 media_count uint32, 3 page_sn uint32"},
    {"Discribute_Update",
     "1 sn uint32, 2 file_md5 bytes, 3 file_name string, "
     "4 discribute_teminals string, 5 software_id string, 6 file_type uint32"},
    {"Discribute_Update2", "1 sn uint32"},
    {"File_Forbidden",
     "1 sn uint32, 2 file_md5 bytes, 3 file_name string, 4 file_type uint32, "
     "5 software_id string, 6 discribute_teminals string"},
    {"File_Forbidden2", "1 sn uint32"},
    {"File_Delete",
     "1 sn uint32, 2 file_md5 bytes, 3 file_name string, 4 file_type uint32, "
     "5 software_id string, 6 discribute_teminals string"},
    {"File_Delete2", "1 sn uint32"},
};
