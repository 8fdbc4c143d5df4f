#include "protocol/errors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>
#include <vector>

namespace {

using namespace kiv::protocol;

TEST(Errors, RegisteredCodes) {
  struct Case {
    const Error& err;
    int code;
    const char* msg;
  };
  const Case cases[] = {
      {Success, 200, "成功"},
      {Authentic, 401, "请先登录"},
      {ServerError, 100100, "服务器维护中"},
      {Uncertified, 100120, "请先登录"},
      {CertificationExpired, 100121, "登录已过期"},
      {ParamsInvalid, 100122, "参数无效"},
      {ErrSys, 200001, "访问失败"},
      {ErrDialogRecords, 201001, "获取记录失败"},
      {ErrBtn, 203001, "获取数据失败"},
      {ErrBtnReg, 203002, "注册失败"},
      {ErrBtnDelete, 203003, "删除失败"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Code, c.code);
    EXPECT_EQ(c.err.Msg, c.msg);
    EXPECT_EQ(c.err.HttpStatus, 0);
    const std::string* m = CodeMessage(c.code);
    ASSERT_NE(m, nullptr) << c.code;
    EXPECT_EQ(*m, c.msg);
  }
  EXPECT_EQ(CodeMessage(999999), nullptr);
}

TEST(Errors, NewErrorComputesFullCode) {
  Error e = NewError(999, 999, "最后");
  EXPECT_EQ(e.Code, 999999);
  Error z = NewError(998, 0, "零");
  EXPECT_EQ(z.Code, 998000);
  Error s = NewError(sys, 123456789, "系统");
  EXPECT_EQ(s.Code, 123456789);
  EXPECT_EQ(*CodeMessage(999999), "最后");
}

TEST(ErrorsDeathTest, FatalRegistrations) {
  struct Case {
    Appid appid;
    int code;
    const char* fatal;
  };
  const Case cases[] = {
      {AppidSys, 1, "错误码 200001 已经存在，请更换一个"},
      {100, 1, "错误的AppId 100"},
      {1000, 1, "错误的AppId 1000"},
      {-5, 1, "错误的AppId -5"},
      {AppidSys, 1000, "错误的code 1000"},
      {AppidSys, -1, "错误的code -1"},
      {sys, 200, "错误码 200 已经存在，请更换一个"},
  };
  for (const auto& c : cases) {
    // the logger writes to standard output; the death test reads standard error
    EXPECT_EXIT(
        {
          dup2(2, 1);
          NewError(c.appid, c.code, "x");
        },
        testing::ExitedWithCode(1), c.fatal)
        << c.fatal;
  }
}

TEST(Errors, WithMsgAndWithErrorLeaveTheRegistrationAlone) {
  EXPECT_EQ(ErrBtn.WithMsg("按钮不存在").Msg, "按钮不存在");
  EXPECT_EQ(ErrBtn.WithMsg("按钮不存在").Code, 203001);
  EXPECT_EQ(ErrBtn.WithError(kiv::Status::Ok()).Msg, "获取数据失败");
  EXPECT_EQ(ErrBtn.WithError(kiv::Status::Error("名称不能为空")).Msg, "名称不能为空");
  EXPECT_EQ(ErrBtn.Msg, "获取数据失败");

  // replies made at the same time each carry their own text
  std::vector<std::string> bodies(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) bodies[i] = Code(ErrSys.WithMsg("第" + std::to_string(i) + "个")).body;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(bodies[i], R"({"code":200001,"msg":"第)" + std::to_string(i) + R"(个"})");
  }
  EXPECT_EQ(Code(ErrSys).body, R"({"code":200001,"msg":"访问失败"})");
}

TEST(Errors, CodeAndSuccessReplies) {
  HttpReply r = Code(ErrDialogRecords, {"a", "b"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":201001,"msg":"获取记录失败"})");
  Error custom = ErrBtn;
  custom.HttpStatus = 403;
  EXPECT_EQ(Code(custom).status, 403);
  EXPECT_EQ(Code(ErrBtn.WithMsg("<x>")).body, R"({"code":203001,"msg":"\u003cx\u003e"})");

  EXPECT_EQ(SuccessReply().body, R"({"code":200,"msg":""})");
  EXPECT_EQ(SuccessReply(std::vector<int>{1, 2}).body, R"({"code":200,"msg":"","data":[1,2]})");
  EXPECT_EQ(SuccessReply(std::vector<double>{NAN}).body, R"({"code":200,"msg":""})");
}

}  // namespace
