#pragma once

#include <string>

#include "util/json.h"

// The two records a channel keeps in its JSON columns: the widget's look and its texts. The field
// initialisers are the defaults a channel gets when it is saved without them.
namespace kiv::model::channels {

struct UI {
  std::string B = "10px";      // distance from the bottom of the page
  std::string P = "20px";      // distance from the side named by S
  std::string S = "r";         // "l", "c" or "r"
  int T = 0;                   // 0: opens from the floating icon, 1: from the element TargetId
  std::string W = "369px";     // desktop window width
  std::string View = "pc";     // "pc" or "h5"
  std::string Theme = "blue";
  bool TopBar = true;
  bool Visible = false;        // open as soon as the page opens
  bool Minimize = true;
  std::string TargetId;
  bool DarkModel = false;
  bool Responsive = true;

  KIV_FIELDS(UI,
             KIV_FIELD(B, "b"),
             KIV_FIELD(P, "p"),
             KIV_FIELD(S, "s"),
             KIV_FIELD(T, "t"),
             KIV_FIELD(W, "w"),
             KIV_FIELD(View, "view"),
             KIV_FIELD(Theme, "theme"),
             KIV_FIELD(TopBar, "topBar"),
             KIV_FIELD(Visible, "visible"),
             KIV_FIELD(Minimize, "minimize"),
             KIV_FIELD(TargetId, "targetId"),
             KIV_FIELD(DarkModel, "darkModel"),
             KIV_FIELD(Responsive, "responsive"))
};

struct I18N {
  std::string Busy = "人工客服繁忙，还需等待 %d 人";
  std::string Rate = "评个分吧";
  std::string Send = "发送";
  std::string Wait = "客服处理中，请稍候";
  std::string Close = "会话即将结束，感谢您的来访";
  std::string FTime = "刚刚,分钟前,小时前,天前";
  std::string Rated = "评分已更新";
  std::string Sorry = "非常抱歉，请留下您的联系方式，我们会第一时间联系您";
  std::string Title = "在线客服";
  std::string Assign = "为您服务";
  std::string Closed = "会话已结束";
  std::string Switch = "已转人工客服，请耐心等待";
  std::string Offline = "暂无客服在线，请留言亲～";
  std::string NewDialog = "会话已结束, 点此开启新会话";
  std::string FileTooBig = "文件不能超过2M";
  std::string EmojiCategoryName = "人物,自然,对象,地点,符号";

  KIV_FIELDS(I18N,
             KIV_FIELD(Busy, "busy"),
             KIV_FIELD(Rate, "rate"),
             KIV_FIELD(Send, "send"),
             KIV_FIELD(Wait, "wait"),
             KIV_FIELD(Close, "close"),
             KIV_FIELD(FTime, "fTime"),
             KIV_FIELD(Rated, "rated"),
             KIV_FIELD(Sorry, "sorry"),
             KIV_FIELD(Title, "title"),
             KIV_FIELD(Assign, "assign"),
             KIV_FIELD(Closed, "closed"),
             KIV_FIELD(Switch, "switch"),
             KIV_FIELD(Offline, "offline"),
             KIV_FIELD(NewDialog, "newDialog"),
             KIV_FIELD(FileTooBig, "fileTooBig"),
             KIV_FIELD(EmojiCategoryName, "emojiCategoryName"))
};

}  // namespace kiv::model::channels
