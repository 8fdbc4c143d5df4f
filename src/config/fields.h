/*
 * Turns each record type into a fixed series of calls on a visitor: Field for a value, Section for
 * a nested record. The visitor decides what a call does, and its Section calls Describe again on
 * the nested record, so a walk starts at the overload for Config and goes depth first. The record
 * comes in as const for encoding and mutable for decoding, which lets one list serve both
 * directions. Calls run as written, so moving a line moves its key in the saved file.
 */
#pragma once
// The one description of the record's file and JSON keys, in file order. Every encoder and decoder
// of the configuration walks it, so the keys live in one place.
// Internal to the config module.

#include <type_traits>

#include "config/config.h"

namespace kiv::config::detail {

// Bits that can be combined: pushToken carries both, 2 | 1 = 3. kNone leaves zeros and empty text
// visible in the JSON.
enum Flag : unsigned {
  kNone = 0,
  kOmitEmptyJson = 1,  // JSON key left out when the value is zero/empty
  kSecret = 2,         // JSON value emptied (or left out with kOmitEmptyJson)
};

// f.Field(yamlKey, jsonKey, member, flags); f.Section(yamlKey, jsonKey, subRecord).
template <class S, class F>
  requires std::is_same_v<std::remove_const_t<S>, DialogConfig>
void Describe(S& d, F& f) {
  // The visitor picks its Field overload by the member's type. The decoder takes the member by
  // reference, so a new one must be exactly std::string, int, int64_t, bool or Duration to be
  // decoded.
  f.Field("opInterval", "opInterval", d.OpInterval, kOmitEmptyJson);
  f.Field("idleInterval", "idleInterval", d.IdleInterval, kOmitEmptyJson);
  f.Field("sessionExpire", "sessionExpire", d.SessionExpire, kOmitEmptyJson);
  f.Field("guardInterval", "guardInterval", d.GuardInterval, kOmitEmptyJson);
  f.Field("assignInterval", "assignInterval", d.AssignInterval, kOmitEmptyJson);
}

// The overloads share one signature, and the constraint alone selects by record type; remove_const
// lets it match both the const record of an encoder and the mutable one of the decoder. A
// sub-record without an overload fails to compile.
template <class S, class F>
  requires std::is_same_v<std::remove_const_t<S>, RedisDBConfig>
void Describe(S& r, F& f) {
  f.Field("addr", "addr", r.Addr, kNone);
  f.Field("username", "username", r.Username, kNone);
  f.Field("pwd", "pwd", r.Pwd, kSecret);
  f.Field("db", "db", r.Db, kNone);
  f.Field("minIdleConns", "minIdleConns", r.MinIdleConns, kNone);
  f.Field("idleTimeout", "idleTimeout", r.IdleTimeout, kOmitEmptyJson);
}

template <class S, class F>
  requires std::is_same_v<std::remove_const_t<S>, RedisConfig>
void Describe(S& r, F& f) {
  // Each Section adds a level: in the file the address sits under redis, store, addr; in JSON
  // under redisConfig, store, addr.
  f.Section("store", "store", r.Store);
}

template <class S, class F>
  requires std::is_same_v<std::remove_const_t<S>, DBConfig>
void Describe(S& d, F& f) {
  f.Field("host", "host", d.Host, kNone);
  f.Field("port", "port", d.Port, kNone);
  f.Field("user", "user", d.User, kNone);
  f.Field("password", "password", d.Password, kSecret);
  f.Field("database", "database", d.Database, kNone);
  f.Field("prefix", "prefix", d.Prefix, kNone);
  f.Field("idle", "idle", d.Idle, kNone);
  f.Field("idleTime", "idleTime", d.IdleTime, kOmitEmptyJson);
  f.Field("maxLifetime", "maxLifetime", d.MaxLifetime, kOmitEmptyJson);
  f.Field("heartBeatTime", "heartBeatTime", d.HeartBeatTime, kOmitEmptyJson);
  f.Field("active", "active", d.Active, kNone);
  f.Field("maxOpen", "maxOpen", d.MaxOpen, kNone);
  // 0 stands for the embedded SQLite store, and kNone keeps it in the JSON instead of dropping it
  // as empty.
  f.Field("enable", "enable", d.Enable, kNone);
}

template <class S, class F>
  requires std::is_same_v<std::remove_const_t<S>, MySQLConfig>
void Describe(S& m, F& f) {
  f.Section("logic", "logic", m.LogicConfig);
}

template <class S, class F>
  requires std::is_same_v<std::remove_const_t<S>, DingTalkConfig>
void Describe(S& d, F& f) {
  f.Field("agentId", "agentId", d.AgentId, kNone);
  f.Field("appKey", "appKey", d.AppKey, kNone);
  f.Field("appSecret", "appSecret", d.AppSecret, kSecret);
}

template <class S, class F>
  requires std::is_same_v<std::remove_const_t<S>, WxWorkConfig>
void Describe(S& w, F& f) {
  f.Field("corpid", "corpid", w.CorpId, kNone);
  // The file key is all lower case and the JSON key is not. Lookups are case-sensitive, so
  // changing the first argument would make the decoder miss the value in existing files.
  f.Field("corpsecret", "corpSecret", w.CorpSecret, kSecret);
  f.Field("pushToken", "pushToken", w.PushToken, kSecret);
  f.Field("pushEncodingAESKey", "pushEncodingAESKey", w.PushEncodingAESKey, kSecret);
}

template <class S, class F>
  requires std::is_same_v<std::remove_const_t<S>, Platforms>
void Describe(S& p, F& f) {
  f.Section("dingTalk", "dingTalk", p.DingTalk);
  f.Section("wxWork", "wxw", p.WxWork);
}

template <class S, class F>
  requires std::is_same_v<std::remove_const_t<S>, Limits>
void Describe(S& l, F& f) {
  // Load replaces zero and negative limits before publishing, so the file it saves lists the
  // values in force even when it had no such section before.
  f.Field("sendQueueWait", "sendQueueWait", l.SendQueueWait, kOmitEmptyJson);
  f.Field("maxMessageSize", "maxMessageSize", l.MaxMessageSize, kNone);
  f.Field("captchaPerMinute", "captchaPerMinute", l.CaptchaPerMinute, kNone);
  f.Field("maxConnsPerAddress", "maxConnsPerAddress", l.MaxConnsPerAddress, kNone);
  f.Field("recordSaveEvery", "recordSaveEvery", l.RecordSaveEvery, kOmitEmptyJson);
  f.Field("maxMessageText", "maxMessageText", l.MaxMessageText, kNone);
  f.Field("maxTranscriptBytes", "maxTranscriptBytes", l.MaxTranscriptBytes, kNone);
  f.Field("maxPictureBytes", "maxPictureBytes", l.MaxPictureBytes, kNone);
  f.Field("maxFileBytes", "maxFileBytes", l.MaxFileBytes, kNone);
  f.Field("maxPicturePixels", "maxPicturePixels", l.MaxPicturePixels, kNone);
  f.Field("visitorUploadsPerMinute", "visitorUploadsPerMinute", l.VisitorUploadsPerMinute, kNone);
}

template <class S, class F>
  requires std::is_same_v<std::remove_const_t<S>, Config>
void Describe(S& c, F& f) {
  // Run-time members are not listed: adding one would write it to the file and let the file set
  // it. ServerId, which Load draws before decoding, would then be replaced by the saved one.
  f.Field("sid", "sid", c.Sid, kNone);
  f.Field("port", "port", c.Port, kNone);
  f.Field("isTest", "isTest", c.IsTest, kNone);
  f.Field("superAdmin", "superAdmin", c.SuperAdmin, kNone);
  f.Field("jwtSecurity", "jwtSecurity", c.JwtSecurity, kSecret);
  f.Field("jwtLifetime", "jwtLifetime", c.JwtLifetime, kOmitEmptyJson);
  f.Field("maxReceptionCount", "maxReceptionCount", c.MaxReceptionCount, kNone);
  f.Field("subscribeChannel", "subscribeChannel", c.SubscribeChannel, kNone);
  f.Field("msgQueueName", "msgQueueName", c.MsgQueueName, kNone);
  f.Field("msgMaxLength", "msgMaxLength", c.MsgMaxLength, kNone);
  f.Field("pushServer", "pushServer", c.PushServer, kNone);
  f.Field("pushTimeout", "pushTimeout", c.PushTimeout, kOmitEmptyJson);
  f.Field("pushToken", "pushToken", c.PushToken, kSecret | kOmitEmptyJson);
  f.Field("cachePrefix", "cachePrefix", c.CachePrefix, kNone);
  f.Field("dataPath", "dataPath", c.DataPath, kNone);
  f.Field("pluginMaxExTime", "pluginMaxExTime", c.PluginMaxExTime, kOmitEmptyJson);
  f.Section("dialog", "dialogConfig", c.DialogConfig);
  f.Section("redis", "redisConfig", c.RedisConfig);
  f.Section("mysql", "mysqlConfig", c.MySQLConfig);
  f.Section("platforms", "platforms", c.Platforms);
  f.Section("limits", "limits", c.Limits);
}

}  // namespace kiv::config::detail
