#pragma once

// Every section and key of the settings store, with its default. Sections and keys are matched
// without regard to letter case; values are texts.

namespace SettingsKeys
{

inline constexpr char kStoreName[] = "OrvVeltor02.INI";

// Placement of the main window; the defaults are the window's current bounds.
inline constexpr char kDesktop[] = "DESKTOP";
inline constexpr char kLeft[] = "Left";
inline constexpr char kTop[] = "Top";
inline constexpr char kHeight[] = "Height";
inline constexpr char kWidth[] = "Width";

// Range of the trend graph.
inline constexpr char kRozsah[] = "ROZSAH";
inline constexpr char kMin[] = "MIN"; // text
inline constexpr char kMinDefault[] = "0";
inline constexpr char kMax[] = "MAX"; // text
inline constexpr char kMaxDefault[] = "200";
inline constexpr char kGrid[] = "GRID"; // text of a number, the locale's decimal separator
inline constexpr char kGridDefault[] = "10";
inline constexpr char kGraphTime[] = "TIME"; // integer: 0 minutes, otherwise hours
inline constexpr int kGraphTimeDefault = 0;

// Bus addresses.
inline constexpr char kAdresa[] = "ADRESA";
inline constexpr char kStationAddress[] = "SA";
inline constexpr int kStationAddressDefault = 0;
inline constexpr char kDeviceAddress[] = "DA";
inline constexpr int kDeviceAddressDefault = 0;

// Serial line.
inline constexpr char kPort[] = "PORT";
inline constexpr char kCom[] = "COM"; // 0 no port, 1..8 COM1..COM8
inline constexpr int kComDefault = 1;
inline constexpr char kBaudRate[] = "BAUDRATE";
inline constexpr int kBaudRateDefault = 9600;

// Recording rate of the record (unrelated to ROZSAH/TIME).
inline constexpr char kTime[] = "TIME";
inline constexpr char kRychlost[] = "Rychlost";
inline constexpr int kRychlostDefault = 5;
inline constexpr char kJednotky[] = "Jednotky"; // 0 seconds, 1 minutes, 2 hours
inline constexpr int kJednotkyDefault = 0;

// Outside Windows: the device that port COMn opens, under the text key "COM1".."COM8".
inline constexpr char kDevices[] = "DEVICES";
inline constexpr char kDeviceKeyPrefix[] = "COM"; // followed by the port number 1..8

// The copy of a record that the program kept when a signal ended it, named at the next start.
inline constexpr char kZaznam[] = "ZAZNAM";
inline constexpr char kKopie[] = "KOPIE"; // text: the copy's path; empty once it has been named

// The measurement report: the place and the technician last typed, offered the next time.
inline constexpr char kProtokol[] = "PROTOKOL";
inline constexpr char kMisto[] = "MISTO";     // text, empty by default
inline constexpr char kTechnik[] = "TECHNIK"; // text, empty by default

// The check against a reference: the last certificate number given, and the reference, tolerance
// and stability last typed, offered the next time (texts; the numbers in the locale's form).
inline constexpr char kKalibrace[] = "KALIBRACE";
inline constexpr char kCislo[] = "CISLO"; // integer: the last certificate's running number, 0 none yet
inline constexpr char kEtalon[] = "ETALON";
inline constexpr char kVyrobni[] = "VYROBNI";
inline constexpr char kListEtalonu[] = "LIST";
inline constexpr char kNejistota[] = "NEJISTOTA";
inline constexpr char kTolProcent[] = "TOLPROCENT";
inline constexpr char kTolJednotky[] = "TOLJEDNOTKY";
inline constexpr char kPasmo[] = "PASMO";
inline constexpr char kOkno[] = "OKNO";

} // namespace SettingsKeys
