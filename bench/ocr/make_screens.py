#!/usr/bin/python3
"""Generates the screenshots that bench/ocr recognises, each with its known
text beside it (NAME.png and NAME.txt, one line of the image per line):

  dialog-LANG-FONT-SIZE   720x120, two lines of UI text (LANG en or zh)
  window-LANG-FONT-SIZE   a 1280x400 window of ten lines, light text on dark
  dense-en-dejavu-14      1920x1080, a page of about 1300 words

Sizes are 12, 14 and 16 px; fonts DejaVu Sans and Serif for English, WQY
Micro Hei (and Noto Sans CJK where installed) for Chinese. The words come
from a fixed vocabulary with a fixed seed: every run makes the same set.

  make_screens.py OUT_DIR
"""
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFont

FONTS = {
    "en": {
        "dejavu": "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "dejavuserif": "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    },
    "zh": {
        "wqy": "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
        "noto": "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    },
}

EN_WORDS = """
account action address archive attach backup balance billing browser button
cancel change channel checkout client clipboard column comment commit config
connect connection contact content continue copy create customer dashboard
database delete deploy details device dialog disabled document download draft
edit email enable error export failed field file filter folder format forward
gateway group header history image import inbox install invoice issue item
label language layout license limit link loading local login logout manager
meeting member message method mobile module monday network notice number
offline online option order output overdue package password payment pending
permission picture platform please preview print private profile project
public publish quarterly query queue receipt record refresh refused release
reminder remote remove report request required reset restart restore result
retry review save schedule screen search secure select server service session
setting share shipment signature source status storage submit success summary
support switch system table target task template terminal thursday ticket
timeout total tracking transfer update upload user value version warning
window workspace
""".split()
EN_SHORT = "a an the to of in on at by for and or is are was be it we you".split()

ZH_WORDS = """
会议 记录 已经 保存 共享 文件 请在 星期 之前 确认 发票 金额 服务器 连接 失败
网络 设置 用户 密码 登录 退出 下载 上传 删除 复制 粘贴 搜索 历史 归档 图片
文本 时间 日期 系统 错误 警告 信息 成功 取消 确定 打开 关闭 更新 版本 安装
项目 报告 客户 订单 付款 收据 提醒 通知 消息 联系 地址 电话 邮件 附件 表格
数据 备份 恢复 重启 任务 计划 审核 发布 草稿 模板 窗口 按钮 选项 权限 隐私
安全 存储 空间 设备 手机 电脑 浏览器 页面 链接 标题 内容 总计 余额 账户 明天
""".split()


def english_line(rng, n):
    words = []
    for i in range(n):
        w = rng.choice(EN_WORDS) if rng.random() < 0.8 else rng.choice(EN_SHORT)
        if i == 0:
            w = w.capitalize()
        words.append(w)
    line = " ".join(words)
    return line + rng.choice([".", ":", "?", "", ""])


def chinese_line(rng, n):
    return "".join(rng.choice(ZH_WORDS) for _ in range(n)) + rng.choice(["。", "：", ""])


def render(path, font_path, size, lines, width, height, dark):
    font = ImageFont.truetype(font_path, size)
    back, ink = ((30, 33, 40), (225, 228, 232)) if dark else ((246, 246, 246), (32, 32, 32))
    img = Image.new("RGB", (width, height), back)
    draw = ImageDraw.Draw(img)
    margin, step = 16, int(size * 1.6)
    for i, line in enumerate(lines):
        draw.text((margin, margin + i * step), line, font=font, fill=ink)
    img.save(path + ".png", optimize=True)
    with open(path + ".txt", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def fit(rng, make, font_path, size, width, count, most=12):
    """count lines of at most `most` words that fit the width."""
    font = ImageFont.truetype(font_path, size)
    lines = []
    while len(lines) < count:
        n = most
        line = make(rng, n)
        while n > 1 and font.getlength(line) > width - 32:
            n -= 1
            line = make(rng, n)
        lines.append(line)
    return lines


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(f"{out}/zh-words.txt", "w", encoding="utf-8") as f:
        f.write("\n".join(ZH_WORDS) + "\n")
    rng = random.Random(30)
    makers = {"en": english_line, "zh": chinese_line}
    for lang, fonts in FONTS.items():
        for name, font_path in fonts.items():
            if not os.path.exists(font_path):
                continue
            for size in (12, 14, 16):
                for kind, (w, h, n, dark) in {"dialog": (720, 120, 2, False),
                                             "window": (1280, 400, 10, True)}.items():
                    lines = fit(rng, makers[lang], font_path, size, w, n)
                    render(f"{out}/{kind}-{lang}-{name}-{size}", font_path, size, lines, w, h, dark)
    # A dense page: 1920x1080 of 14 px text, about 1300 words.
    font_path = FONTS["en"]["dejavu"]
    lines = fit(rng, english_line, font_path, 14, 1920, 1060 // int(14 * 1.6), most=28)
    render(f"{out}/dense-en-dejavu-14", font_path, 14, lines, 1920, 1080, False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
